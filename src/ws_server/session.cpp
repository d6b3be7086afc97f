#include "ws_server/session.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "ws_server/commands/command.hpp"
#include "ws_server/jwt.hpp"
#include "ws_server/log_target.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/handshake.hpp"
#include "ws_server/writer.hpp"
#include "ws_server/ws_stream.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger(ws_server::LOG_TARGET); }

// Before "auth_ok" only an "auth" frame counts, and no real token comes near this size: a longer
// message is read through in pieces and dropped unparsed, so it never costs more than this.
constexpr std::size_t max_unauthenticated_message_bytes = 1u << 20;
constexpr std::size_t read_piece_bytes = 64u << 10;

// Beast bounds a message by itself, and a frame through the same check: at each frame's header
// it weighs the frame's length, plus the bytes of the message read before it, against the
// message limit. Set before every read to those bytes plus one frame's worth (within the
// message's own bound), that limit refuses a frame over MAX_FRAME_BYTES as it refuses a message
// over MAX_MESSAGE_BYTES: a read error, and the connection ends.
std::uint64_t read_limit(std::uint64_t message_bytes_so_far) {
  return std::min<std::uint64_t>(MAX_MESSAGE_BYTES, message_bytes_so_far + MAX_FRAME_BYTES);
}

struct read_result {
  boost::system::error_code ec;
  bool dropped = false;  // longer than the limit: read through, not kept
};

// Reads one whole message into `buffer`, keeping at most `keep_limit` bytes of it.
awaitable<read_result> read_message(ws_stream& ws, beast::flat_buffer& buffer, std::size_t keep_limit) {
  read_result r;
  std::uint64_t so_far = 0;
  do {
    ws.read_message_max(read_limit(so_far));
    auto [ec, n] = co_await ws.async_read_some(buffer, read_piece_bytes, asio::as_tuple(use_awaitable));
    if (ec) {
      r.ec = ec;
      co_return r;
    }
    so_far += n;
    if (buffer.size() > keep_limit) {
      r.dropped = true;
      buffer.clear();
    }
  } while (!ws.is_message_done());
  co_return r;
}

// Every connection's frames are read and handled on the one loop thread: a message this long
// is parsed on the blocking pool instead, so that tens of megabytes of it hold no other
// dashboard (its own connection waits for it, as it would for any frame).
constexpr std::size_t parse_on_pool_bytes = 1u << 20;

awaitable<std::optional<json>> parse_frame(std::string_view text) {
  if (text.size() < parse_on_pool_bytes) co_return core::parse_json(text);
  co_return co_await core::run_blocking([copy = std::string(text)] { return core::parse_json(copy); });
}

}  // namespace

awaitable<bool> session::handle(const json& frame) {
  std::string type = text_field(frame, "type");
  if (!authenticated_) {
    // Before authentication every other frame is dropped without a word.
    if (type == "auth") co_return co_await authenticate(frame);
    co_return true;
  }
  co_await dispatch(type, frame);
  co_return true;
}

awaitable<bool> session::authenticate(const json& frame) {
  std::string token = text_field(frame, "token");
  auto claims = verify_token(token, state_->jwt_secret);
  if (!claims) {
    co_await queue_frame(sender_, auth_error_frame());
    co_return false;
  }
  authenticated_ = true;
  conn_ = state_->connection(sender_, std::move(token));
  log().info("Agent autenticato — tenant: {}", core::log_safe(claims->tenant_id));
  commands::context ctx{*state_, *conn_};
  co_await ctx.send(auth_ok_frame());
  commands::start_connection_tasks(ctx);
  co_return true;
}

awaitable<void> session::dispatch(const std::string& type, const json& frame) {
  commands::context ctx{*state_, *conn_};
  if (auto run = commands::find_command(type)) {
    co_await run(ctx, frame);
    co_return;
  }
  log().warn("Comando sconosciuto: {}", core::log_safe(type));
  co_await ctx.send(error_frame("unknown command: " + type));
}

awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<const server_state> state,
                                  asio::any_io_executor connection) {
  auto opened = co_await accept_ws_handshake(std::move(socket), state->allowed_origins, state->upgrade_deadline);
  if (!opened) {
    log().error("Errore handshake WebSocket: {}", opened.error());
    co_return;
  }
  std::shared_ptr<ws_stream> ws = std::move(*opened);
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = core::make_frame_channel(ex);
  core::spawn_on(connection, writer_task(std::move(receiver), ws, state->slow_consumer_bound), "writer_task");

  core::FrameSender sender_for_end = sender;
  session s(std::move(state), std::move(sender));
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    // After "auth_ok" the stream's own message limit applies.
    auto [ec, dropped] = co_await read_message(
        *ws, buffer, s.authenticated() ? std::numeric_limits<std::size_t>::max() : max_unauthenticated_message_bytes);
    if (ec == websocket::error::closed) break;
    // The writer closed the socket of a dashboard that stopped reading, and has said so.
    if (ec && sender_for_end.closed_as_slow_consumer()) break;
    if (ec) {
      log().warn("Errore ricezione messaggio: {}", ec.message());
      break;
    }
    // Binary messages carry no frames; pings are answered by the engine.
    if (!ws->got_text() || dropped) continue;
    // A flat buffer holds the message in one piece: it is parsed where it lies.
    auto bytes = buffer.cdata();
    auto frame = co_await parse_frame(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    if (!frame) {
      log().warn("Frame JSON non valido");
      continue;
    }
    if (!co_await s.handle(*frame)) break;
  }
  // Tasks started for this connection hold senders of their own; this tells them it is over.
  sender_for_end.mark_connection_ended();
}

}  // namespace zavrik_agent::ws_server
