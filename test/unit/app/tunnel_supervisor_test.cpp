#include "app/tunnel_supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"

namespace zavrik_agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using core::json;
using test_support::standin_env;
using test_support::standin_options;
using test_support::standin_rule;
using ::testing::ElementsAre;
using ::testing::SizeIs;

standin_options standins_only() {
  standin_options o;
  o.only_standins_on_path = true;
  return o;
}

std::vector<std::string> warnings(const test_support::log_capture& logs) {
  return logs.messages(spdlog::level::warn, "zavrik_agent");
}

// Completes once `count` WARN lines were logged, or after `limit` so that a broken
// supervisor fails the test instead of hanging it.
awaitable<void> until_warnings(const test_support::log_capture& logs, std::size_t count,
                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit && warnings(logs).size() < count; waited += 10ms) {
    timer.expires_after(10ms);
    co_await timer.async_wait(use_awaitable);
  }
}

TEST(tunnel_supervisor, restarts_after_every_exit) {
  // The tunnel dies at once: first with a status, then by a signal, then with status 0.
  standin_env env({{"rules",
                    {standin_rule("ios", {"tunnel", "start", "--userspace"},
                                  {{"stdout", "{\"level\":\"INFO\",\"msg\":\"Tunnel server started\"}\n"},
                                   {"sequence", {{{"exit", 1}}, {{"exit_signal", "KILL"}}, {{"exit", 0}}}}})}}},
                  standins_only());
  test_support::log_capture logs;
  const auto delay = 300ms;
  test_support::run_async([&]() -> awaitable<void> {
    co_await (tunnel_supervisor(delay) || until_warnings(logs, 3, 20s));
  }());

  auto lines = warnings(logs);
  ASSERT_THAT(lines, SizeIs(3));
  // The shortened wait in this test does not change what the operator is told.
  EXPECT_EQ(lines[0], "go-ios tunnel uscito (codice Some(1)) — riavvio tra 2s...");
  EXPECT_EQ(lines[1], "go-ios tunnel uscito (codice None) — riavvio tra 2s...");
  EXPECT_EQ(lines[2], "go-ios tunnel uscito (codice Some(0)) — riavvio tra 2s...");

  auto calls = env.calls();
  ASSERT_GE(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["tool"], "ios");
    EXPECT_EQ(c["argv"], json({"tunnel", "start", "--userspace"}));
  }
  // Each start follows the previous exit by the restart delay, never sooner.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(calls[i]["time"].get<double>() - calls[i - 1]["time"].get<double>(), 0.29) << i;
  }
}

TEST(tunnel_supervisor, ends_for_good_when_go_ios_is_missing) {
  standin_env env({{"rules", json::array()}, {"absent", {"ios"}}}, standins_only());
  test_support::log_capture logs;
  auto first_done = test_support::run_async([&]() -> awaitable<std::size_t> {
    asio::steady_timer guard(co_await asio::this_coro::executor, 20s);
    auto r = co_await (tunnel_supervisor(10ms) || guard.async_wait(use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(first_done, 0u) << "the supervisor kept running";
  EXPECT_THAT(warnings(logs),
              ElementsAre("go-ios non trovato (npm install -g go-ios): No such file or directory — batteria avanzata "
                          "non disponibile"));
  EXPECT_TRUE(env.calls().empty());
}

}  // namespace
}  // namespace zavrik_agent
