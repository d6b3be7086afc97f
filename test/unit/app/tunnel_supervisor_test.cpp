#include "app/tunnel_supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/folders.hpp"
#include "core/json_text.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using core::json;
using test_support::scoped_env;
using test_support::standin_env;
using test_support::standin_options;
using test_support::standin_rule;
using ::testing::Each;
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

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(tunnel_supervisor, runs_the_tunnel_in_the_agents_support_folder) {
  // go-ios writes its identity into its working folder; the agent's own may be "/" and read-only.
  // The stand-in records where it runs, then removes the folder: the next start makes it again.
  test_support::temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  auto cwd_log = dir / "cwd.log";
  {
    std::ofstream ios(dir / "bin" / "ios");
    ios << "#!/bin/sh\npwd >> '" << cwd_log.string() << "'\ncd /\nrm -rf \"$HOME/Library\"\nexit 1\n";
  }
  std::filesystem::permissions(dir / "bin" / "ios", std::filesystem::perms::owner_all);
  scoped_env path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  const auto folder = core::support_folder(dir / "home");
  EXPECT_EQ(folder, dir / "home" / "Library" / "Application Support" / "QXDiagnosticAgent");
  {
    scoped_env home("HOME", (dir / "home").string());
    test_support::log_capture logs;
    test_support::run_async([&]() -> awaitable<void> {
      co_await (tunnel_supervisor(10ms) || until_warnings(logs, 2, 20s));
    }());
    EXPECT_THAT(lines_of(cwd_log), ElementsAre(folder.string(), folder.string()));
    EXPECT_THAT(warnings(logs), Each(::testing::StartsWith("go-ios tunnel uscito")));
  }

  // A HOME where the folder cannot be made: the tunnel still runs, in the agent's own folder.
  std::filesystem::remove(cwd_log);
  { std::ofstream(dir / "a-file") << ""; }
  scoped_env home("HOME", (dir / "a-file").string());
  test_support::log_capture logs;
  test_support::run_async([&]() -> awaitable<void> {
    co_await (tunnel_supervisor(10ms) || until_warnings(logs, 1, 20s));
  }());
  EXPECT_THAT(lines_of(cwd_log), ElementsAre(std::filesystem::current_path().string()));
}

}  // namespace
}  // namespace zavrik_agent
