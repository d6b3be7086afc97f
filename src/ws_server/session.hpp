#pragma once
// One dashboard connection, from the handshake to its end.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "ws_server/registry.hpp"

namespace zavrik_agent::ws_server {

// What every session shares, read-only except the registry (which guards itself).
struct server_state {
  std::string jwt_secret;
  std::string backend_base_url;
  std::vector<std::string> allowed_origins;
  std::shared_ptr<DeviceRegistry> registry;
};

awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<const server_state> state);

}  // namespace zavrik_agent::ws_server
