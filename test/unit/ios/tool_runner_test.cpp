// The real runner's long-lived children, and the fake runner the device tests rely on.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/task.hpp"
#include "ios/tools.hpp"
#include "ios/tool_runner.hpp"
#include "support/async.hpp"
#include "support/fake_tool_runner.hpp"
#include "support/temp_dir.hpp"

namespace zavrik_agent::ios {
namespace {

using namespace std::chrono_literals;
using test_support::answer;
using test_support::fake_tool_runner;
using test_support::run_async;

bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(StartedProgram, RunsUntilKilledAndReportsItsEnd) {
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

TEST(StartedProgram, AnEndedChildIsSeenWithoutWaiting) {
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

TEST(StartedProgram, DroppingTheHandleKillsTheChild) {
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

TEST(StartedProgram, AMissingToolIsAStartError) {
  auto r = run_async(process_tool_runner().start("zavrik-no-such-tool", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ToolRunners, TheBundleCopyServesDeviceToolsButNeverTheHostCommands) {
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

TEST(FakeToolRunner, AnswersInTurnRepeatsTheLastAndRecordsEveryCall) {
  fake_tool_runner tools;
  tools.on("ios", {"devmode", "get", "--udid", "*"}, {answer::out("a"), answer::err("b", 2)});
  run_async([&]() -> awaitable<void> {
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tools.run("ios", {"devmode", "get", "--udid", "U" + std::to_string(i)});
      seen.push_back(r->stdout_bytes + r->stderr_bytes + std::to_string(r->exit_code));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a0", "b2", "b2"}));
    auto unmatched = co_await tools.run("ios", {"devmode"});
    EXPECT_EQ(unmatched.error(), "fake: no answer for ios devmode");
  }());
  EXPECT_EQ(tools.calls().size(), 4u);
  EXPECT_EQ(tools.calls_of("ios").at(1), (std::vector<std::string>{"devmode", "get", "--udid", "U1"}));
}

TEST(FakeToolRunner, AHeldRunEndsWhenReleasedOrAtItsBound) {
  fake_tool_runner tools;
  tools.on("idevicedevmodectl", {"*"}, {answer::held()});
  run_async([&]() -> awaitable<void> {
    auto bounded = co_await tools.run_for(20ms, "idevicedevmodectl", {"enable"});
    EXPECT_FALSE(bounded.has_value());
    auto ex = co_await asio::this_coro::executor;
    // The releasing task outlives this statement, so it takes the runner as a parameter.
    core::spawn(ex, [](fake_tool_runner& t) -> awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(use_awaitable);
      t.release_held();
    }(tools), "release");
    auto r = co_await tools.run("idevicedevmodectl", {"confirm"});
    EXPECT_TRUE(r.has_value());
  }());
}

TEST(FakeToolRunner, ChildrenRunUntilKilledOrHaveEndedAtOnce) {
  fake_tool_runner tools;
  tools.on("iproxy", {"7654", "7654", "--udid", "*"}, {answer{}, answer::exited(1)});
  run_async([&]() -> awaitable<void> {
    auto first = co_await tools.start("iproxy", {"7654", "7654", "--udid", "A"});
    EXPECT_EQ((*first)->try_wait(), std::nullopt);
    (*first)->kill();
    EXPECT_EQ((co_await (*first)->wait()).text(), "signal: 9 (SIGKILL)");
    auto second = co_await tools.start("iproxy", {"7654", "7654", "--udid", "B"});
    auto ended = (*second)->try_wait();
    EXPECT_TRUE(ended && ended->text() == "exit status: 1");
  }());
  auto kids = tools.children();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_TRUE(kids[0]->killed && kids[0]->reaped && kids[0]->dropped);
  EXPECT_FALSE(kids[1]->killed);
}

}  // namespace
}  // namespace zavrik_agent::ios
