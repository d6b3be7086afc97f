#pragma once
// One-fact queries that each run one device tool anew. None fails: a missing tool, a failed
// run or unusable output gives none; the first two with a DEBUG line naming the cause.

#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {

// The companion app's bundle identifier.
inline constexpr std::string_view COMPANION_BUNDLE_ID = "it.kelvoru.zavrik";

// True/false from `ideviceinstaller list -b`; none when the question could not be asked.
awaitable<std::optional<bool>> ideviceinstaller_lists_companion(const std::string& udid,
                                                                tool_runner& tools);
awaitable<std::optional<bool>> is_companion_installed(const std::string& udid, tool_runner& tools);

// "DeveloperModeEnabled" from `ios devmode get`; none when unknown.
awaitable<std::optional<bool>> query_developer_mode(const std::string& udid, tool_runner& tools);

}  // namespace zavrik_agent::ios::lockdown::macos
