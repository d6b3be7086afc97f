#pragma once
// Services for the dashboard side's unit tests, every side effect a fake:
//
//   fake_tool_runner tools;
//   auto services = test_support::fake_services(tools);
//   services->timing.hotplug_interval = 10ms;             // shortened where the test needs it
//   auto conn = test_support::connection(sender, registry, services);
//
// The device tools are the runner handed in, which answers the host's commands too (see
// fake_tool_runner::answer_host_commands_with); the keychain (empty) and the home folder (a new
// temporary one) are the services' own, and live as long as they do.

#include <memory>
#include <string>

#include "core/frame_channel.hpp"
#include "ios/tool_runner.hpp"
#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::test_support {

std::shared_ptr<ws_server::agent_services> fake_services(ios::tool_runner& tools, bool tools_dir_present = false);

// The record a task started for a dashboard takes, with a backend that nothing listens on.
ws_server::dashboard_connection connection(core::FrameSender sender, std::shared_ptr<ws_server::DeviceRegistry> registry,
                                           std::shared_ptr<const ws_server::agent_services> services,
                                           std::string backend_base_url = "http://127.0.0.1:9",
                                           std::string token = "tok");

}  // namespace zavrik_agent::test_support
