#pragma once
// Beast's types for the dashboard connection. Private to the ws_server sources: Beast is heavy,
// so nothing that many files include may include this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/asio.hpp"

namespace zavrik_agent::ws_server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// On the plain socket: the WebSocket layer keeps its own timers (handshake, close), and a
// timed stream beneath it would add its bookkeeping to every read and write of every frame.
using ws_stream = websocket::stream<tcp::socket>;

}  // namespace zavrik_agent::ws_server
