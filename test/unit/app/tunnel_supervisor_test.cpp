#include "app/tunnel_supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/folders.hpp"
#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::scoped_env;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::SizeIs;

const std::vector<std::string> TUNNEL_ARGS{"tunnel", "start", "--userspace"};

std::vector<std::string> warnings(const test_support::log_capture& logs) {
  return logs.messages(spdlog::level::warn, "zavrik_agent");
}

// Completes once `done` says so, or after `limit` so that a broken supervisor fails the test
// instead of hanging it.
awaitable<void> until(std::function<bool()> done, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < limit && !done(); waited += 10ms) {
    timer.expires_after(10ms);
    co_await timer.async_wait(use_awaitable);
  }
}

// Completes once `count` WARN lines were logged (or after `limit`).
awaitable<void> until_warnings(const test_support::log_capture& logs, std::size_t count,
                               std::chrono::milliseconds limit) {
  co_await until([&] { return warnings(logs).size() >= count; }, limit);
}

TEST(tunnel_supervisor, restarts_after_every_exit) {
  // The tunnel dies at once: first with a status, then by a signal, then with status 0.
  const std::string started = "{\"level\":\"INFO\",\"msg\":\"Tunnel server started\"}\n";
  fake_tool_runner tools;
  tools.on("ios", TUNNEL_ARGS, {answer::out(started, 1), answer::out(started).killed_by(SIGKILL), answer::out(started, 0)});
  test_support::log_capture logs;
  const auto delay = 300ms;
  test_support::run_async([&]() -> awaitable<void> {
    co_await (tunnel_supervisor(tools, delay) || until_warnings(logs, 3, 20s));
  }());

  auto lines = warnings(logs);
  ASSERT_THAT(lines, SizeIs(3));
  // The shortened wait in this test does not change what the operator is told.
  EXPECT_EQ(lines[0], "go-ios tunnel uscito (codice Some(1)) — riavvio tra 2s...");
  EXPECT_EQ(lines[1], "go-ios tunnel uscito (codice None) — riavvio tra 2s...");
  EXPECT_EQ(lines[2], "go-ios tunnel uscito (codice Some(0)) — riavvio tra 2s...");

  auto runs = tools.runs();
  ASSERT_GE(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run->argv, (std::vector<std::string>{"ios", "tunnel", "start", "--userspace"}));
    // Its output is not kept, and the agent's exit ends it.
    EXPECT_TRUE(run->options.discard_output);
    EXPECT_TRUE(run->options.end_with_agent);
  }
  // Each start follows the previous exit by the restart delay, never sooner.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(runs[i]->started - runs[i - 1]->started, 290ms) << i;
}

TEST(tunnel_supervisor, ends_for_good_when_go_ios_is_missing) {
  fake_tool_runner tools;
  tools.on("ios", TUNNEL_ARGS, {answer::missing()});
  test_support::log_capture logs;
  auto first_done = test_support::run_async([&]() -> awaitable<std::size_t> {
    asio::steady_timer guard(co_await asio::this_coro::executor, 20s);
    auto r = co_await (tunnel_supervisor(tools, 10ms) || guard.async_wait(use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(first_done, 0u) << "the supervisor kept running";
  EXPECT_THAT(warnings(logs),
              ElementsAre("go-ios non trovato (npm install -g go-ios): No such file or directory — batteria avanzata "
                          "non disponibile"));
  // The one start that failed; it is not tried again.
  EXPECT_EQ(tools.calls().size(), 1u);
}

TEST(tunnel_supervisor, runs_the_tunnel_in_the_agents_support_folder) {
  // go-ios writes its identity into its working folder; the agent's own may be "/" and read-only.
  // While each run is held, the test notes where it runs and removes the folder: the next start
  // makes it again.
  test_support::temp_dir dir;
  const auto folder = core::support_folder(dir / "home");
  EXPECT_EQ(folder, dir / "home" / "Library" / "Application Support" / "QXDiagnosticAgent");
  {
    scoped_env home("HOME", (dir / "home").string());
    fake_tool_runner tools;
    tools.on("ios", TUNNEL_ARGS, {answer::held()});
    test_support::log_capture logs;
    std::vector<std::optional<std::filesystem::path>> run_in;
    std::vector<bool> there_at_start;
    auto each_run = [&]() -> awaitable<void> {
      for (std::size_t n = 1; n <= 2; ++n) {
        co_await until([&] { return tools.runs().size() >= n; }, 20s);
        if (tools.runs().size() < n) co_return;
        run_in.push_back(tools.runs()[n - 1]->options.working_dir);
        there_at_start.push_back(std::filesystem::is_directory(folder));
        std::filesystem::remove_all(dir / "home" / "Library");
        tools.release_held();
      }
      co_await until_warnings(logs, 2, 20s);
    };
    test_support::run_async([&]() -> awaitable<void> { co_await (tunnel_supervisor(tools, 10ms) || each_run()); }());
    EXPECT_THAT(run_in, ElementsAre(folder, folder));
    EXPECT_THAT(there_at_start, ElementsAre(true, true));
    EXPECT_THAT(warnings(logs), Each(::testing::StartsWith("go-ios tunnel uscito")));
  }

  // A HOME where the folder cannot be made: the tunnel still runs, in the agent's own folder.
  { std::ofstream(dir / "a-file") << ""; }
  scoped_env home("HOME", (dir / "a-file").string());
  fake_tool_runner tools;
  tools.on("ios", TUNNEL_ARGS, {answer::out("", 1)});
  test_support::log_capture logs;
  test_support::run_async([&]() -> awaitable<void> {
    co_await (tunnel_supervisor(tools, 10ms) || until_warnings(logs, 1, 20s));
  }());
  ASSERT_FALSE(tools.runs().empty());
  EXPECT_EQ(tools.runs()[0]->options.working_dir, std::nullopt);
}

}  // namespace
}  // namespace zavrik_agent
