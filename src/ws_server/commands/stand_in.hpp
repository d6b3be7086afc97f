#pragma once
// The one answer of a command whose work arrives with a later feature, after its field checks:
// "error" with "<type> non ancora disponibile". A family replaces it in its own file.

#include <string_view>

#include "ws_server/commands/command.hpp"

namespace zavrik_agent::ws_server::commands {

awaitable<void> not_yet_available(const context& ctx, std::string_view type);

}  // namespace zavrik_agent::ws_server::commands
