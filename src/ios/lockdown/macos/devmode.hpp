#pragma once
// Switching developer mode on: ask the phone with idevicedevmodectl, watch the state through
// go-ios, and send the confirmation once the phone reports it off.

#include <chrono>
#include <string>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::lockdown::macos {

inline constexpr int DEV_MODE_POLLS = 30;
inline constexpr int DEV_MODE_CONFIRMS = 5;

struct dev_mode_timing {
  // The enable command's bound; when it elapses the command is left running.
  std::chrono::milliseconds enable_limit{180000};
  std::chrono::milliseconds poll_interval{3000};
  std::chrono::milliseconds after_confirm{2000};
};

// True exactly when a developer-mode query answered true during the run. Never fails; only a
// missing idevicedevmodectl ends it early.
awaitable<bool> enable_developer_mode(const std::string& udid, tool_runner& tools = process_tool_runner(),
                                      dev_mode_timing timing = {});

}  // namespace zavrik_agent::ios::lockdown::macos
