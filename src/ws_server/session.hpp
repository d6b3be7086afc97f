#pragma once
// One dashboard connection, from the handshake to its end.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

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

// Runs on `connection`, the strand the socket is bound to; the connection's writer shares it.
awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<const server_state> state,
                                  asio::strand<asio::any_io_executor> connection);

}  // namespace zavrik_agent::ws_server
