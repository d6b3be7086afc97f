#pragma once
// What every session of one server shares: read-only except the registry, which guards itself.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ios/tool_runner.hpp"
#include "ws_server/phone_tasks/companion_link.hpp"
#include "ws_server/phone_tasks/wifi_handover.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

struct server_state {
  std::string jwt_secret;
  std::string backend_base_url;
  std::vector<std::string> allowed_origins;
  // How long a new connection may take to send its upgrade request.
  std::chrono::milliseconds upgrade_deadline{30'000};
  // How long a connection's queue may stay full before the dashboard is taken for gone.
  std::chrono::milliseconds slow_consumer_bound{30'000};
  std::shared_ptr<DeviceRegistry> registry;
  // Every device tool the commands' tasks run goes through it; tests hand in a fake.
  ios::tool_runner* tools = &ios::process_tool_runner();
  companion_timing timing;
  // Started after each new link of an on-phone test.
  link_wifi_starter start_link_wifi = start_link_wifi_tasks;
  // Whether an authenticated connection gets its tools set-up and device watcher, which list
  // the real phones for as long as the connection lasts; tests of the session alone say no.
  bool device_watcher = true;
};

}  // namespace zavrik_agent::ws_server
