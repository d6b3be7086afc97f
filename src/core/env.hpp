#pragma once
// The agent's one way to read its environment variables.

#include <optional>
#include <string>
#include <string_view>

namespace zavrik_agent::core {

// The variable's value when it is set and valid UTF-8, as every value read as text must be;
// none otherwise. Set but empty is an empty text: a caller that takes it for unset says so.
std::optional<std::string> env_text(std::string_view name);

// The variable's value when it is set, whatever its bytes: a path, or a list of them, need not
// be UTF-8. Set but empty is an empty value.
std::optional<std::string> env_bytes(std::string_view name);

}  // namespace zavrik_agent::core
