#pragma once
// Reading what the watcher's tasks queue on a connection's channel, for its unit tests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_helpers.hpp"
#include "core/frame_channel.hpp"
#include "core/json_text.hpp"

namespace zavrik_agent::ws_server::test_frames {

using namespace std::chrono_literals;

// The frames (as texts) that arrive until the channel stays quiet for `quiet`.
inline awaitable<std::vector<std::string>> drain(core::frame_receiver& rx,
                                                 std::chrono::steady_clock::duration quiet = 100ms) {
  std::vector<std::string> out;
  while (true) {
    auto item = co_await core::test_wait::within(quiet, rx.receive());
    if (!item || !*item) co_return out;
    out.push_back(std::move(**item));
  }
}

// Exactly `count` frames, each within `limit`; fewer when they do not come.
inline awaitable<std::vector<std::string>> take(core::frame_receiver& rx, std::size_t count,
                                                std::chrono::steady_clock::duration limit = 2s) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto item = co_await core::test_wait::within(limit, rx.receive());
    if (!item || !*item) co_return out;
    out.push_back(std::move(**item));
  }
  co_return out;
}

inline std::string text(const core::json& frame) { return core::to_json_text(frame); }

}  // namespace zavrik_agent::ws_server::test_frames
