#pragma once
// Beast's types for the dashboard connection. Private to the ws_server sources: Beast is heavy,
// so nothing that many files include may include this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/frame_channel.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::ws_server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// On the plain socket: the WebSocket layer keeps its own timers (handshake, close), and a
// timed stream beneath it would add its bookkeeping to every read and write of every frame.
using ws_stream = websocket::stream<tcp::socket>;

// The server side of the opening handshake with the origin rule. A rejected origin gets the
// 403 response and fails with "HTTP error: 403 Forbidden". The upgrade request must arrive
// whole within `request_deadline`, so that idle connections cannot hold descriptors for ever.
awaitable<core::outcome<std::shared_ptr<ws_stream>>> accept_ws_handshake(
    tcp::socket socket, const std::vector<std::string>& allowed_origins,
    std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(30));

// Writes the connection's frames in queue order, then a Close frame. A dashboard whose queue has
// stayed full for `slow_consumer_bound` is taken for gone: its channel and socket are closed.
awaitable<void> writer_task(core::frame_receiver frames, std::shared_ptr<ws_stream> ws,
                            std::chrono::milliseconds slow_consumer_bound = std::chrono::seconds(30));

}  // namespace zavrik_agent::ws_server
