#pragma once
// A session without a socket: frames are fed in and what it queues is read back.
//
//   run_async([]() -> awaitable<void> {
//     session_rig rig(co_await asio::this_coro::executor);
//     co_await rig.authenticate();
//     co_await rig.feed({{"type", "ping"}});
//     auto pong = co_await rig.next();   // {"type":"pong"}
//   });

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/frame_channel.hpp"
#include "core/json_text.hpp"
#include "support/fake_tool_runner.hpp"
#include "ws_server/session.hpp"

namespace zavrik_agent::test_support {

class session_rig {
 public:
  static constexpr const char* secret = "zavrik-test-secret";

  // `tools` null gives the rig a fake runner of its own, which answers nothing.
  explicit session_rig(asio::any_io_executor ex, ios::tool_runner* tools = nullptr);

  std::shared_ptr<ws_server::server_state> state;
  // The state's services, which a test may still change (timing, seams) before it feeds frames.
  std::shared_ptr<ws_server::agent_services> services;
  // "udid generation" of each Wi-Fi hand-over a new link started.
  std::shared_ptr<std::vector<std::string>> wifi_started = std::make_shared<std::vector<std::string>>();
  ws_server::DeviceRegistry& registry() { return *state->registry; }

  // Handles one frame; false when the session ended.
  awaitable<bool> feed(const core::json& frame);
  // Sends a valid "auth" and takes its "auth_ok" off the queue; false when it did not come.
  awaitable<bool> authenticate();
  // The next queued frame, parsed; none when nothing arrives within `limit`.
  awaitable<std::optional<core::json>> next(std::chrono::steady_clock::duration limit = std::chrono::seconds(5));
  // Every frame that arrives until the queue stays quiet for `quiet`.
  awaitable<std::vector<core::json>> drain(std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(100));
  // The connection's sender, as the session hands it to its tasks.
  const core::FrameSender& sender() const { return sender_; }

 private:
 public:
  struct inbox;

 private:
  std::unique_ptr<fake_tool_runner> own_tools_;
  core::FrameSender sender_;
  // Filled by a task that reads the queue for as long as it is open. A receive cancelled by a
  // time-out would be simpler, but Asio 1.26's channel then stalls the next send.
  std::shared_ptr<inbox> inbox_;
  std::unique_ptr<ws_server::session> session_;
};

}  // namespace zavrik_agent::test_support
