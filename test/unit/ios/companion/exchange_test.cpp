// The exchanges against a scripted peer on a loopback connection.

#include "ios/companion/exchange.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "support/wait_helpers.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace zavrik_agent::ios::companion {
namespace {

using namespace std::chrono_literals;
using test_support::run_async;

// The agent's client and the app's end of one loopback connection.
struct link_pair {
  link_pair(CompanionClient c, tcp::socket a) : client(std::move(c)), app(std::move(a)) {}
  CompanionClient client;
  tcp::socket app;
  asio::streambuf app_in;

  awaitable<void> app_writes(std::string bytes) { co_await asio::async_write(app, asio::buffer(bytes), use_awaitable); }
  awaitable<std::string> app_reads_line() {
    auto n = co_await asio::async_read_until(app, app_in, '\n', use_awaitable);
    std::string line(asio::buffers_begin(app_in.data()), asio::buffers_begin(app_in.data()) + n);
    app_in.consume(n);
    co_return line;
  }
};

awaitable<std::shared_ptr<link_pair>> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket agent(ex);
  co_await agent.async_connect(acceptor.local_endpoint(), use_awaitable);
  auto app = co_await acceptor.async_accept(use_awaitable);
  co_return std::shared_ptr<link_pair>(new link_pair(CompanionClient::over(std::move(agent)), std::move(app)));
}

const exchange_timing fast{.test_reply_grace = 200ms, .apply_wifi_read = 200ms, .wifi_status_read = 200ms};

TEST(run_test_exchange, progress_skips_and_result) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    test_support::log_capture logs;
    std::vector<double> progress;
    // The app's whole answer is queued before the agent asks, blank and CR LF lines included.
    co_await p->app_writes(
        "\r\n   \n{\"type\":\"test_progress\",\"test_code\":\"other\",\"progress\":0.5}\r\n"
        "{\"type\":\"test_progress\"}\n{\"type\":\"hello\"}\n{\"type\":\"he\\u001b[8m\\nforged\"}\n"
        "  {\"type\":\"test_result\"}  \r\n");
    auto got = co_await run_test_exchange(p->client, "lcd_colors", 0, std::nullopt, std::nullopt,
                                          [&](double v) { progress.push_back(v); }, fast);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->test_code, "");
    EXPECT_EQ(got->status, "skip");
    EXPECT_TRUE(got->raw.empty());
    EXPECT_EQ(progress, std::vector<double>{0.5});
    EXPECT_EQ(co_await p->app_reads_line(), "{\"type\":\"run_test\",\"test_code\":\"lcd_colors\",\"timeout\":0}\n");
    auto debug = logs.messages(spdlog::level::debug, "zavrik_agent::ios::companion");
    // The app's type stays in its line, escaped.
    EXPECT_EQ(debug, (std::vector<std::string>{"Unknown companion message type: hello",
                                               "Unknown companion message type: he\\u{1b}[8m\\nforged"}));
  }());
}

TEST(run_test_exchange, failures_end_the_exchange_with_their_text) {
  struct row {
    std::string app_sends;
    bool close_after = false;
    std::string error;
  } rows[] = {
      {"", false, "Companion test 'gps' timed out"},
      {"{\"type\":\"test_result\",\"raw\":{\"a\":1}}\n", false,
       "Malformed companion message: {\"type\":\"test_result\",\"raw\":{\"a\":1}}"},
      {"  not json \r\n", false, "Malformed companion message: not json"},
      {"\xC3\x28\n", false, "stream did not contain valid UTF-8"},
      {std::string(1024 * 1024 + 1, 'x'), false, "Malformed companion message: line longer than 1048576 bytes"},
      // A last line without a line feed is read like any other before the end of the stream.
      {"{\"type\":\"test_res", true, "Malformed companion message: {\"type\":\"test_res"},
      {"\xC3\x28", true, "stream did not contain valid UTF-8"},
      {std::string(1024 * 1024 + 1, 'x'), true, "Malformed companion message: line longer than 1048576 bytes"},
      {"{\"type\":\"test_progress\",\"progress\":0.5}\n  \r", true, "Companion closed the connection"},
      {"", true, "Companion closed the connection"},
  };
  for (const auto& r : rows) {
    run_async([&]() -> awaitable<void> {
      auto p = co_await connect_pair();
      // Written beside the exchange: a megabyte does not fit the socket's buffers unread.
      auto app = [](std::shared_ptr<link_pair> lp, std::string bytes, bool close) -> awaitable<void> {
        co_await lp->app_writes(std::move(bytes));
        if (close) lp->app.shutdown(tcp::socket::shutdown_send);
      };
      core::spawn(co_await asio::this_coro::executor, app(p, r.app_sends, r.close_after), "app");
      // A bound roomy enough for a megabyte to arrive under a sanitizer.
      const exchange_timing roomy{.test_reply_grace = 3000ms};
      auto got = co_await run_test_exchange(p->client, "gps", 0, std::nullopt, std::nullopt, [](double) {}, roomy);
      CO_ASSERT_TRUE(!got);
      EXPECT_EQ(got.error(), r.error) << r.app_sends.substr(0, 40);
    }());
  }
}

TEST(run_test_exchange, each_read_has_its_own_timeout) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    // Progress every 150 ms for 900 ms: no single wait reaches the 600 ms bound, the whole does.
    auto feeder = [](std::shared_ptr<link_pair> lp) -> awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        co_await core::test_wait::sleep_for(150ms);
        co_await lp->app_writes("{\"type\":\"test_progress\",\"progress\":0.1}\n");
      }
      co_await lp->app_writes("{\"type\":\"test_result\",\"status\":\"pass\",\"test_code\":\"gps\"}\n");
    };
    core::spawn(co_await asio::this_coro::executor, feeder(p), "feeder");
    int seen = 0;
    const exchange_timing bound{.test_reply_grace = 600ms};
    auto got = co_await run_test_exchange(p->client, "gps", 0, std::nullopt, std::nullopt, [&](double) { ++seen; }, bound);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->status, "pass");
    EXPECT_EQ(seen, 6);
  }());
}

TEST(run_test_exchange, not_connected_halves) {
  run_async([]() -> awaitable<void> {
    CompanionClient empty;
    auto got = co_await run_test_exchange(empty, "gps", 1, std::nullopt, std::nullopt, [](double) {}, fast);
    CO_ASSERT_TRUE(!got);
    EXPECT_EQ(got.error(), "CompanionClient: not connected");
    auto p = co_await connect_pair();
    p->client.writer.reset();
    auto status = co_await wifi_status_exchange(p->client, fast);
    CO_ASSERT_TRUE(!status);
    EXPECT_EQ(status.error(), "CompanionClient: not connected");
  }());
}

TEST(wifi_exchanges, replies_and_leftovers) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    // A leftover test result is skipped; only the awaited type answers.
    co_await p->app_writes(
        "{\"type\":\"test_result\"}\n   {\"type\":\"wifi_status\",\"raw\":{\"connected\":\"true\"}}\r\n");
    auto status = co_await wifi_status_exchange(p->client, fast);
    CO_ASSERT_TRUE(status);
    EXPECT_TRUE(*status);
    EXPECT_EQ(co_await p->app_reads_line(), "{\"type\":\"wifi_status_query\"}\n");

    co_await p->app_writes("{\"type\":\"wifi_status\",\"raw\":{\"connected\":\"TRUE\"}}\n");
    EXPECT_FALSE(*co_await wifi_status_exchange(p->client, fast));
    co_await p->app_writes("{\"type\":\"wifi_status\"}\n");
    EXPECT_FALSE(*co_await wifi_status_exchange(p->client, fast));
    co_await p->app_writes("{\"type\":\"wifi_status\",\"raw\":{\"connected\":true}}\n");
    EXPECT_FALSE(co_await wifi_status_exchange(p->client, fast)) << "a boolean in raw is malformed";

    co_await p->app_writes("{\"type\":\"wifi_apply_result\",\"status\":\"applied\"}\n");
    auto applied = co_await apply_wifi_exchange(p->client, "Officina", "segreta", fast);
    CO_ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->applied);
    co_await p->app_writes("{\"type\":\"wifi_apply_result\",\"status\":\"failed\",\"raw\":{\"reason\":\"Rete assente\"}}\n");
    applied = co_await apply_wifi_exchange(p->client, "Officina", "segreta", fast);
    CO_ASSERT_TRUE(applied);
    EXPECT_FALSE(applied->applied);
    EXPECT_EQ(applied->reason, std::optional<std::string>("Rete assente"));
    auto timed_out = co_await apply_wifi_exchange(p->client, "Officina", "segreta", fast);
    CO_ASSERT_TRUE(!timed_out);
    EXPECT_EQ(timed_out.error(), "apply_wifi timed out");
    auto status_timed_out = co_await wifi_status_exchange(p->client, fast);
    EXPECT_EQ(status_timed_out.error(), "wifi_status_query timed out");
  }());
}

// An app that writes its result and closes at once, without a final line feed, still has
// its result taken.
TEST(run_test_exchange, a_last_result_without_line_feed_before_the_end_is_taken) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    co_await p->app_writes("{\"type\":\"test_progress\",\"progress\":1}\n{\"type\":\"test_result\",\"status\":\"pass\"}");
    p->app.shutdown(tcp::socket::shutdown_send);
    auto got = co_await run_test_exchange(p->client, "gps", 0, std::nullopt, std::nullopt, [](double) {}, fast);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->status, "pass");
    // The stream has ended: the next exchange on the client says so.
    auto next = co_await wifi_status_exchange(p->client, fast);
    CO_ASSERT_TRUE(!next);
    EXPECT_EQ(next.error(), "Companion closed the connection");
  }());
}

// An app that went away mid-link: the write that meets the dead connection fails, and so does
// every later exchange on that client, at once, rather than waiting for ever on the socket.
TEST(wifi_exchanges, a_dead_connection_fails_every_later_exchange_at_once) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    p->app.close();
    auto first = co_await wifi_status_exchange(p->client, fast);
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error(), "Companion closed the connection");
    for (int i = 0; i < 3; ++i) {
      auto next = co_await core::test_wait::within(1s, apply_wifi_exchange(p->client, "Casa", "pw", fast));
      CO_ASSERT_TRUE(next.has_value());  // the exchange ended
      CO_ASSERT_TRUE(!*next);
      EXPECT_EQ(next->error(), "Broken pipe (os error 32)") << i;
    }
  }());
}

// The bound is the timeout plus the grace in 64 bits. Each row sums to exactly 2^32 seconds,
// which in 32 bits would be a bound of 0 s: the reply that comes after 150 ms would be late.
TEST(run_test_exchange, largest_timeout_plus_grace_does_not_wrap) {
  const struct {
    std::uint32_t timeout;
    exchange_timing timing;
  } rows[] = {
      {4294967291u, exchange_timing{}},                          // the grace of 5 s
      {4294967295u, exchange_timing{.test_reply_grace = 1000ms}},  // the largest timeout
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.timeout);
    run_async([&]() -> awaitable<void> {
      auto p = co_await connect_pair();
      auto app = [](std::shared_ptr<link_pair> lp) -> awaitable<void> {
        co_await core::test_wait::sleep_for(150ms);
        co_await lp->app_writes("{\"type\":\"test_result\",\"status\":\"pass\"}\n");
      };
      core::spawn(co_await asio::this_coro::executor, app(p), "app");
      auto got = co_await run_test_exchange(p->client, "gps", r.timeout, 7u, 33u, [](double) {}, r.timing);
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(got->status, "pass");
      EXPECT_EQ(co_await p->app_reads_line(), "{\"type\":\"run_test\",\"test_code\":\"gps\",\"timeout\":" +
                                                   std::to_string(r.timeout) + ",\"position\":7,\"total\":33}\n");
    }());
  }
}

}  // namespace
}  // namespace zavrik_agent::ios::companion
