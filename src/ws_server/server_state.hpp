#pragma once
// What every session of one server shares: read-only except the registry, which guards itself.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ws_server/registry.hpp"
#include "ws_server/services.hpp"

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
  // Everything the connections' tasks run or read goes through it; tests hand in fakes.
  std::shared_ptr<const agent_services> services;
  // Whether an authenticated connection gets its tools set-up and device watcher, which list
  // the phones for as long as the connection lasts; tests of the session alone say no.
  bool device_watcher = true;

  // The record every task started for the dashboard with `token` on `sender` takes.
  dashboard_connection connection(core::FrameSender sender, std::string token) const {
    return dashboard_connection{std::move(sender), registry, backend_base_url, std::move(token), services};
  }
};

}  // namespace zavrik_agent::ws_server
