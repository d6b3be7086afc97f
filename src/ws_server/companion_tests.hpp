#pragma once
// On-phone tests: make sure the phone can run the companion app, open its link when there is
// none, have the app run the test and relay its progress and result. Every failure on the way
// becomes one "test_result" with status "error" and a reason in raw.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/companion.hpp"
#include "ws_server/link_wifi.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

struct companion_test_request {
  std::string udid;
  std::string test_code;
  std::uint32_t timeout = 30;  // seconds
  std::optional<std::uint32_t> position;
  std::optional<std::uint32_t> total;
};

// Whether AGENT_AUTO_ENABLE_DEV_MODE allows switching developer mode on: exactly "1", or
// "true" in any case. Read anew at every call.
bool auto_enable_dev_mode();

// The body of one detached task. It holds the slot's exchange permit from the connect to the
// end, so one phone's tests run one after another, in arrival order.
awaitable<void> run_companion_test(companion_test_request request, core::FrameSender sender,
                                   std::shared_ptr<DeviceSlot> slot, ios::tool_runner& tools,
                                   companion_timing timing = {},
                                   link_wifi_starter start_wifi = start_link_wifi_tasks);

}  // namespace zavrik_agent::ws_server
