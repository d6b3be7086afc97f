#pragma once
// One dashboard connection, from the handshake to its end.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/json_text.hpp"
#include "ws_server/server_state.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {

// The per-connection state and its handling of parsed frames, apart from the socket: a test
// feeds it frames and reads what it queued on the connection's channel.
class session {
 public:
  session(std::shared_ptr<const server_state> state, core::FrameSender sender)
      : state_(std::move(state)), sender_(std::move(sender)) {}

  // Handles one parsed frame; false when the session must end.
  awaitable<bool> handle(const core::json& frame);
  bool authenticated() const { return authenticated_; }

 private:
  awaitable<bool> authenticate(const core::json& frame);
  awaitable<void> dispatch(const std::string& type, const core::json& frame);

  std::shared_ptr<const server_state> state_;
  core::FrameSender sender_;
  bool authenticated_ = false;
  // Made at authentication, with the dashboard's token; every task started for it takes a copy.
  std::optional<dashboard_connection> conn_;
};

// Runs on `connection`, the serial executor the socket is bound to; the connection's writer
// shares it.
awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<const server_state> state,
                                  asio::any_io_executor connection);

}  // namespace zavrik_agent::ws_server
