#include "support/session_rig.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/task.hpp"
#include "support/fake_services.hpp"
#include "support/tokens.hpp"

namespace zavrik_agent::test_support {

struct session_rig::inbox {
  std::mutex mutex;
  std::deque<std::string> frames;

  std::optional<std::string> pop() {
    std::lock_guard lock(mutex);
    if (frames.empty()) return std::nullopt;
    auto f = std::move(frames.front());
    frames.pop_front();
    return f;
  }
};

namespace {

awaitable<void> collect(core::frame_receiver receiver, std::shared_ptr<session_rig::inbox> box);

}  // namespace

session_rig::session_rig(asio::any_io_executor ex, ios::tool_runner* tools) {
  state = std::make_shared<ws_server::server_state>();
  state->jwt_secret = secret;
  state->backend_base_url = "http://127.0.0.1:9";
  state->registry = std::make_shared<ws_server::DeviceRegistry>(core::base_executor(ex));
  if (!tools) {
    own_tools_ = std::make_unique<fake_tool_runner>();
    tools = own_tools_.get();
  }
  services = fake_services(*tools);
  state->services = services;
  // The watcher lists the phones for as long as the connection lasts; its own tests drive it apart.
  state->device_watcher = false;
  // The Wi-Fi hand-over would watch for as long as the link lasts; the rig notes each start, and
  // the hand-over's own tests drive it apart.
  services->seams.start_link_wifi = [started = wifi_started](const ws_server::dashboard_connection&,
                                                             ws_server::link_opener, const std::string& udid,
                                                             std::shared_ptr<ws_server::DeviceSlot>,
                                                             std::uint64_t generation) {
    started->push_back(udid + " " + std::to_string(generation));
  };
  auto [s, r] = core::make_frame_channel(ex);
  sender_ = s;
  inbox_ = std::make_shared<inbox>();
  core::spawn(ex, collect(std::move(r), inbox_), "session_rig collector");
  session_ = std::make_unique<ws_server::session>(state, std::move(s));
}

awaitable<bool> session_rig::feed(const core::json& frame) { co_return co_await session_->handle(frame); }

awaitable<bool> session_rig::authenticate() {
  if (!co_await feed(core::json{{"type", "auth"}, {"token", make_token(secret)}})) co_return false;
  auto reply = co_await next();
  co_return reply && (*reply)["type"] == "auth_ok";
}

awaitable<std::optional<core::json>> session_rig::next(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto text = inbox_->pop()) co_return core::parse_json(*text);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(use_awaitable);
  }
}

awaitable<std::vector<core::json>> session_rig::drain(std::chrono::steady_clock::duration quiet) {
  std::vector<core::json> frames;
  while (auto f = co_await next(quiet)) frames.push_back(std::move(*f));
  co_return frames;
}

namespace {

awaitable<void> collect(core::frame_receiver receiver, std::shared_ptr<session_rig::inbox> box) {
  while (auto text = co_await receiver.receive()) {
    std::lock_guard lock(box->mutex);
    box->frames.push_back(std::move(*text));
  }
}

}  // namespace

}  // namespace zavrik_agent::test_support
