#include "ws_server/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/logging.hpp"
#include "ws_server/log_target.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

// Until the channel ends or a write fails. `slow` says the socket was closed on purpose.
awaitable<void> write_frames(core::frame_receiver& frames, ws_stream& ws, const bool& slow) {
  while (auto frame = co_await frames.receive()) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(use_awaitable));
    if (ec) {
      if (!slow) log().warn("writer_task: errore scrittura WebSocket: {}", ec.message());
      co_return;
    }
  }
}

// A dashboard that stopped reading leaves its writer in a write that never ends and its tasks
// in sends that never end. Once its queue has stayed full for `bound`, the channel is closed
// (every send fails from then on) and so is the socket, which ends the pending write and read.
awaitable<void> close_when_stalled(core::frame_receiver& frames, ws_stream& ws,
                                   std::chrono::milliseconds bound, bool& slow) {
  if (!co_await frames.wait_stalled(bound)) co_return;
  slow = true;
  boost::system::error_code ec;
  auto peer = ws.next_layer().remote_endpoint(ec);
  log().warn("Connessione {}:{} chiusa: la dashboard non legge e la sua coda è piena da {} ms",
             peer.address().to_string(), peer.port(), bound.count());
  frames.close_slow_consumer();
  ws.next_layer().close(ec);
}

}  // namespace

awaitable<void> writer_task(core::frame_receiver frames, std::shared_ptr<ws_stream> ws,
                            std::chrono::milliseconds slow_consumer_bound) {
  using namespace asio::experimental::awaitable_operators;
  bool slow = false;
  // Whichever ends first cancels the other: the end of the channel or a failed write stops the
  // watch, a closed socket ends the write.
  co_await (write_frames(frames, *ws, slow) || close_when_stalled(frames, *ws, slow_consumer_bound, slow));
  if (slow) co_return;  // no socket left for a Close frame
  // Dropping the receiver (when this returns) makes every later send fail.
  auto [ec] = co_await ws->async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
  (void)ec;
}

}  // namespace zavrik_agent::ws_server
