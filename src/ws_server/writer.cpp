#include "core/logging.hpp"
#include "ws_server/ws_stream.hpp"

namespace zavrik_agent::ws_server {

awaitable<void> writer_task(core::frame_receiver frames, std::shared_ptr<ws_stream> ws) {
  while (auto frame = co_await frames.receive()) {
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(*frame), asio::as_tuple(use_awaitable));
    if (ec) {
      core::logger("zavrik_agent::ws_server").warn("writer_task: errore scrittura WebSocket: {}", ec.message());
      break;
    }
  }
  // Dropping the receiver (when this returns) makes every later send fail.
  auto [ec] = co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
  (void)ec;
}

}  // namespace zavrik_agent::ws_server
