#include "ws_server/session.hpp"

#include <boost/beast/core/buffers_to_string.hpp>

#include "core/logging.hpp"
#include "core/task.hpp"
#include "ios/lockdown/macos/listing.hpp"
#include "tests/runner.hpp"
#include "ws_server/companion_codes.hpp"
#include "ws_server/jwt.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/ws_stream.hpp"

namespace zavrik_agent::ws_server {
namespace {

spdlog::logger& log() { return core::logger("zavrik_agent::ws_server"); }

class session {
 public:
  session(std::shared_ptr<const server_state> state, core::FrameSender sender)
      : state_(std::move(state)), sender_(std::move(sender)) {}

  // Handles one parsed frame; false when the session must end.
  awaitable<bool> handle(const json& frame);

 private:
  awaitable<void> send(json frame) {
    // A writer that has ended drops the frame; the session reads on regardless.
    auto sent = co_await sender_.send(core::to_json_text(frame));
    (void)sent;
  }

  awaitable<bool> authenticate(const json& frame);
  awaitable<void> dispatch(const std::string& type, const json& frame);
  awaitable<void> run_test(const json& frame);

  // Commands whose work arrives with later features answer here, after their field checks.
  awaitable<void> not_yet_available(const std::string& type) {
    co_await send(error_frame(type + " non ancora disponibile"));
  }

  std::shared_ptr<const server_state> state_;
  core::FrameSender sender_;
  bool authenticated_ = false;
  std::string token_;  // the dashboard's bearer credential: never logged, never sent back
};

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
    co_await send(auth_error_frame());
    co_return false;
  }
  authenticated_ = true;
  token_ = std::move(token);
  log().info("Agent autenticato — tenant: {}", claims->tenant_id);
  co_await send(auth_ok_frame());
  // The connection's tools set-up and device watcher start here once they exist.
  co_return true;
}

awaitable<void> host_test_task(std::string udid, std::string test_code, core::FrameSender sender) {
  co_await tests::run_host_test(udid, test_code, sender);
}

awaitable<void> session::run_test(const json& frame) {
  std::string udid = text_field(frame, "udid");
  std::string test_code = text_field(frame, "test_code");
  std::uint32_t timeout = u32_field(frame, "timeout").value_or(DEFAULT_TEST_TIMEOUT);
  auto position = u32_field(frame, "position");
  auto total = u32_field(frame, "total");
  (void)timeout, (void)position, (void)total;  // used by the on-phone tests only
  if (udid.empty() || test_code.empty()) {
    co_await send(error_frame("run_test richiede 'udid' e 'test_code'"));
    co_return;
  }
  co_await send(json{{"type", "test_started"}, {"udid", udid}, {"test_code", test_code}});
  if (is_companion_test(test_code)) {
    co_await not_yet_available("run_test");
    co_return;
  }
  core::spawn(co_await asio::this_coro::executor, host_test_task(std::move(udid), std::move(test_code), sender_),
              "host_test_task");
}

awaitable<void> session::dispatch(const std::string& type, const json& frame) {
  if (type == "list_devices") {
    auto devices = co_await ios::lockdown::macos::list_ios_devices();
    json items = json::array();
    for (const auto& d : devices) items.push_back(ios::lockdown::macos::to_json(d));
    co_await send(json{{"type", "devices"}, {"items", std::move(items)}});
  } else if (type == "run_test") {
    co_await run_test(frame);
  } else if (type == "initialize_device" || type == "erase_device" || type == "enable_dev_mode" ||
             type == "connect_wifi") {
    if (text_field(frame, "udid").empty()) {
      co_await send(error_frame(type + " richiede 'udid'"));
      co_return;
    }
    co_await not_yet_available(type);
  } else if (type == "list_known_networks") {
    co_await not_yet_available(type);
  } else if (type == "set_wifi_network") {
    // An empty network name is ignored silently.
    if (text_field(frame, "ssid").empty()) co_return;
    co_await not_yet_available(type);
  } else if (type == "ping") {
    co_await send(pong_frame());
  } else if (type == "install_app") {
    std::string device_udid = text_field(frame, "device_udid");
    if (device_udid.empty() || text_field(frame, "master_uuid").empty() || text_field(frame, "bundle_id").empty() ||
        text_field(frame, "certificate").empty()) {
      co_await send(install_error_frame(
          device_udid, "install_app requires 'device_udid', 'master_uuid', 'bundle_id', and 'certificate'"));
      co_return;
    }
    co_await not_yet_available(type);
  } else {
    log().warn("Comando sconosciuto: {}", type);
    co_await send(error_frame("unknown command: " + type));
  }
}

}  // namespace

awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::shared_ptr<const server_state> state,
                                  asio::strand<asio::any_io_executor> connection) {
  auto opened = co_await accept_ws_handshake(std::move(socket), state->allowed_origins);
  if (!opened) {
    log().error("Errore handshake WebSocket: {}", opened.error());
    co_return;
  }
  std::shared_ptr<ws_stream> ws = std::move(*opened);
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = core::make_frame_channel(ex);
  core::spawn_on(connection, writer_task(std::move(receiver), ws), "writer_task");

  session s(std::move(state), std::move(sender));
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    if (ec == websocket::error::closed) break;
    if (ec) {
      log().warn("Errore ricezione messaggio: {}", ec.message());
      break;
    }
    // Binary messages carry no frames; pings are answered by the engine.
    if (!ws->got_text()) continue;
    auto frame = core::parse_json(beast::buffers_to_string(buffer.data()));
    if (!frame) {
      log().warn("Frame JSON non valido");
      continue;
    }
    if (!co_await s.handle(*frame)) break;
  }
}

}  // namespace zavrik_agent::ws_server
