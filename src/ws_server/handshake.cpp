#include "ws_server/handshake.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/origin.hpp"

namespace zavrik_agent::ws_server {
namespace http = beast::http;

namespace {

// The opening-handshake checks of RFC 6455, made before the origin rule so that a request that
// is no upgrade gets no response at all.
bool is_valid_upgrade(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  if (req[http::field::sec_websocket_version] != "13") return false;
  auto key = req[http::field::sec_websocket_key];
  return !key.empty() && key.size() <= 24;
}

}  // namespace

awaitable<core::outcome<std::shared_ptr<ws_stream>>> accept_ws_handshake(
    tcp::socket socket, const std::vector<std::string>& allowed_origins,
    std::chrono::steady_clock::duration request_deadline) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(request_deadline);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // The header only: a body is bytes after the request, which the check below refuses.
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (ec) co_return core::fail(ec.message());
  // From here the WebSocket stream's own handshake timeout applies.
  stream.expires_never();
  auto req = parser.release();
  if (!is_valid_upgrade(req)) co_return core::fail("not a WebSocket upgrade request");
  if (buffer.size() != 0) co_return core::fail("unexpected data after the handshake request");

  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!origin_allowed(origin, allowed_origins)) {
    core::logger(ws_server::LOG_TARGET).warn("Handshake WS rifiutato: origin non consentito {}", core::log_safe(*origin));
    co_await asio::async_write(stream.socket(), asio::buffer(ORIGIN_REJECTED_RESPONSE),
                               asio::as_tuple(use_awaitable));
    co_return core::fail(std::string(ORIGIN_REJECTED_ERROR));
  }

  // Beast answers a request without Host with a 400; the checks above do not ask for one.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, "");

  auto ws = std::make_shared<ws_stream>(stream.release_socket());
  // The session narrows this to one frame's worth before each read.
  ws->read_message_max(MAX_MESSAGE_BYTES);
  websocket::stream_base::timeout timeouts{};
  // No idle limit (a dashboard may stay quiet); the close handshake may not hang for ever.
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  // Beast spells the token "upgrade"; the response the dashboard gets says "Upgrade".
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::connection, "Upgrade"); }));
  auto [aec] = co_await ws->async_accept(req, asio::as_tuple(use_awaitable));
  if (aec) co_return core::fail(aec.message());
  co_return ws;
}

}  // namespace zavrik_agent::ws_server
