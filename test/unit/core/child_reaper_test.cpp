#include "core/child_reaper.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/process_state.hpp"
#include "support/wait_helpers.hpp"

extern char** environ;

namespace zavrik_agent::core {
namespace {

using namespace test_wait;
using test_support::process_state;
using test_support::run_async;

// Starts `sh -c script` as a plain child of this process, outside the process runner.
pid_t start_sh(const std::string& script) {
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(child_reaper, children_ending_together_each_get_their_own_status) {
  // Twenty exits at about the same moment coalesce into fewer SIGCHLDs; every status must still
  // reach its own waiter, on a runtime whose four threads resume them side by side.
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        constexpr int count = 20;
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
          pids.push_back(start_sh(i % 5 == 4 ? "sleep 0.2; kill -TERM $$" : "sleep 0.2; exit " + std::to_string(i)));
        }
        std::vector<int> statuses(count, -1);
        std::vector<abort_handle> waits;
        for (int i = 0; i < count; ++i) {
          waits.push_back(spawn(
              ex,
              [](pid_t pid, int& out) -> awaitable<void> { out = co_await await_child_exit(pid); }(pids[i],
                                                                                                   statuses[i]),
              "wait child"));
        }
        CO_ASSERT_TRUE(co_await eventually([&] {
          for (auto& w : waits) {
            if (!w.finished()) return false;
          }
          return true;
        }, 10s));
        for (int i = 0; i < count; ++i) {
          if (i % 5 == 4) {
            EXPECT_TRUE(WIFSIGNALED(statuses[i]) && WTERMSIG(statuses[i]) == SIGTERM) << i;
          } else {
            EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == i) << i << ": " << statuses[i];
          }
          EXPECT_EQ(process_state(pids[i]), std::nullopt) << "child " << i << " was not reaped";
        }
      }(),
      4);
}

TEST(child_reaper, a_child_that_ended_before_the_wait_is_reaped_at_once) {
  run_async([]() -> awaitable<void> {
    pid_t pid = start_sh("exit 5");
    // A zombie already: its SIGCHLD came before anyone waited for it.
    CO_ASSERT_TRUE(co_await eventually([&] { return process_state(pid) == std::optional<char>('Z'); }));
    auto status = co_await within(2s, await_child_exit(pid));
    CO_ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5);
  }());
}

TEST(child_reaper, a_cancelled_wait_leaves_the_child_to_a_later_one) {
  run_async([]() -> awaitable<void> {
    pid_t pid = start_sh("sleep 0.3; exit 7");
    EXPECT_FALSE(co_await within(50ms, await_child_exit(pid)));
    // Nobody waits now: the child ends and stays a zombie, its status kept for the next wait.
    CO_ASSERT_TRUE(co_await eventually([&] { return process_state(pid) == std::optional<char>('Z'); }));
    co_await sleep_for(50ms);
    EXPECT_EQ(process_state(pid), std::optional<char>('Z'));
    auto status = co_await within(2s, await_child_exit(pid));
    CO_ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
  }());
}

TEST(child_reaper, a_child_reaped_without_waiting_still_ends_a_pending_wait) {
  // Whichever takes the status first, the reaper thread or try_reap, the waiter gets it.
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 20; ++round) {
      pid_t pid = start_sh("exec sleep 30");
      EXPECT_EQ(try_reap_child(pid), std::nullopt);
      int status = -1;
      auto waiting = spawn(
          ex, [](pid_t pid, int& out) -> awaitable<void> { out = co_await await_child_exit(pid); }(pid, status),
          "wait child");
      co_await sleep_for(5ms);
      ::kill(pid, SIGKILL);
      // A tight loop, to take the status before the reaper thread does as often as it can.
      std::optional<int> reaped;
      for (int i = 0; i < 200000 && !reaped && !waiting.finished(); ++i) reaped = try_reap_child(pid);
      CO_ASSERT_TRUE(co_await eventually([&] { return waiting.finished(); }));
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      if (reaped) EXPECT_EQ(*reaped, status);
    }
  }());
}

TEST(child_reaper, waiting_children_hold_no_thread_of_the_blocking_pool) {
  // More long children than the pool has threads: blocking work and a short child still
  // complete while all of them are being waited for.
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<pid_t> long_ones;
    std::vector<abort_handle> waits;
    for (int i = 0; i < 6; ++i) {
      long_ones.push_back(start_sh("exec sleep 30"));
      waits.push_back(spawn(
          ex, [](pid_t pid) -> awaitable<void> { (void)co_await await_child_exit(pid); }(long_ones.back()),
          "wait long child"));
    }
    co_await sleep_for(50ms);
    auto blocking = co_await within(5s, run_blocking([] { return 42; }));
    EXPECT_EQ(blocking, std::optional<int>(42));
    auto short_one = co_await within(5s, await_child_exit(start_sh("exit 3")));
    CO_ASSERT_TRUE(short_one);
    EXPECT_EQ(WEXITSTATUS(*short_one), 3);
    for (auto& w : waits) EXPECT_FALSE(w.finished());
    for (pid_t pid : long_ones) ::kill(pid, SIGKILL);
    EXPECT_TRUE(co_await eventually([&] {
      for (auto& w : waits) {
        if (!w.finished()) return false;
      }
      return true;
    }, 5s));
  }());
}

}  // namespace
}  // namespace zavrik_agent::core
