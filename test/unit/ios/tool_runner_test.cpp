// The real runners: their long-lived children, and where each finds its programs.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "ios/tools.hpp"
#include "ios/tool_runner.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::ios {
namespace {

using namespace std::chrono_literals;
using test_support::run_async;

bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(started_program, runs_until_killed_and_reports_its_end) {
  run_async([]() -> awaitable<void> {
    auto started = co_await process_tool_runner().start("sleep", {"30"});
    EXPECT_TRUE(started.has_value());
    auto& child = **started;
    EXPECT_EQ(child.try_wait(), std::nullopt);
    child.kill();
    auto ended = co_await child.wait();
    EXPECT_EQ(ended.text(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(alive(child.pid()));
  }());
}

TEST(started_program, an_ended_child_is_seen_without_waiting) {
  run_async([]() -> awaitable<void> {
    auto started = co_await process_tool_runner().start("sh", {"-c", "exit 3"});
    EXPECT_TRUE(started.has_value());
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(use_awaitable);
    auto ended = (*started)->try_wait();
    EXPECT_TRUE(ended.has_value());
    if (ended) EXPECT_EQ(ended->text(), "exit status: 3");
  }());
}

TEST(started_program, dropping_the_handle_kills_the_child) {
  int pid = run_async([]() -> awaitable<int> {
    auto started = co_await process_tool_runner().start("sleep", {"30"});
    int pid = (*started)->pid();
    started = core::fail("dropped");
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(use_awaitable);
    co_return pid;
  }());
  EXPECT_FALSE(alive(pid));
}

TEST(started_program, a_missing_tool_is_a_start_error) {
  auto r = run_async(process_tool_runner().start("zavrik-no-such-tool", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(tool_runners, the_bundle_copy_serves_device_tools_but_never_the_host_commands) {
  // A tools folder holding its own "true", which exits 7: the device runner takes it, the
  // host-command runner keeps to the one on PATH.
  test_support::temp_dir bin;
  {
    std::ofstream script(bin / "true");
    script << "#!/bin/sh\nexit 7\n";
  }
  std::filesystem::permissions(bin / "true", std::filesystem::perms::owner_all);
  ASSERT_TRUE(set_bin_dir(bin.path()));
  auto device = run_async(process_tool_runner().run("true", {}));
  auto host = run_async(path_tool_runner().run("true", {}));
  auto beside = run_async(process_tool_runner().host_commands().run("true", {}));
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(device->exit_code, 7);
  EXPECT_EQ(host->exit_code, 0);
  // The host commands device code runs (ioreg) come from PATH too.
  EXPECT_EQ(beside->exit_code, 0);
  EXPECT_EQ(&path_tool_runner().host_commands(), &path_tool_runner());
}

}  // namespace
}  // namespace zavrik_agent::ios
