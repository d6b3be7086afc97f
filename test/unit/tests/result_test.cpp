/*
 * Pins the wire form of test results. It covers the status names and their enum order, the
 * seven-key test_result frame with keys sorted at every depth, and send_frame waiting on a full
 * frame channel instead of dropping the frame or logging a warning.
 */
#include "tests/result.hpp"

#include <gtest/gtest.h>

#include "support/wait_helpers.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::tests {
namespace {

using namespace core::test_wait;

TEST(test_status, wire_names_in_index_order) {
  const std::pair<TestStatus, std::string_view> rows[] = {
      {TestStatus::pass, "pass"}, {TestStatus::fail, "fail"}, {TestStatus::skip, "skip"}, {TestStatus::error, "error"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The enum values double as indexes 0 to 3, so reordering the enum breaks the index checks as
    // well as the names.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(wire_name(rows[i].first), rows[i].second);
  }
}

TEST(test_result_frame, seven_keys_with_both_values_in_their_places) {
  TestResult r;
  r.test_code = "battery_health";
  r.status = TestStatus::fail;
  r.measured_value = "78%";
  r.expected_value = "≥ 80%";
  // raw nests an object inside an object, so key sorting is checked below the top level. health
  // 78.0 must keep its fraction in the text.
  r.raw = {{"udid", "U1"}, {"health", 78.0}, {"detail", {{"source", "registry"}, {"cycles", 812}}}};
  // Keys in byte order at every depth; text other than quotes and controls left unescaped.
  EXPECT_EQ(core::to_json_text(test_result_frame("U1", r)),
            R"({"expected_value":"≥ 80%","measured_value":"78%",)"
            R"("raw":{"detail":{"cycles":812,"source":"registry"},"health":78.0,"udid":"U1"},)"
            R"("status":"fail","test_code":"battery_health","type":"test_result","udid":"U1"})");
}

TEST(send_frame, waits_for_room_instead_of_dropping_the_frame) {
  test_support::log_capture capture;
  test_support::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity is 1, so after the first send the queue is full and send_frame has to wait.
    auto [tx, rx] = core::make_frame_channel(ex, 1);
    CO_ASSERT_TRUE(co_await tx.send("first"));

    auto task = core::spawn(ex, send_frame(json{{"type", "pong"}}, tx), "send_frame");
    co_await sleep_for(50ms);
    // 50 ms is long enough for a send that dropped or failed to have finished already.
    EXPECT_FALSE(task.finished()) << "a send on a full queue must wait";

    auto first = co_await within(1s, rx.receive());
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "first");
    auto second = co_await within(1s, rx.receive());
    CO_ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, R"({"type":"pong"})");
    EXPECT_TRUE(co_await eventually([&] { return task.finished(); }));
  }());
  // No warning shows the frame was delivered rather than logged as lost.
  EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
}

}  // namespace
}  // namespace zavrik_agent::tests
