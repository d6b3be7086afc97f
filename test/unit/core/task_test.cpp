/*
 * Checks how tasks are started and ended: spawn, spawn_on, spawn_joinable, abort_handle,
 * sleep_for, is_cancellation and serial_executor. Each test runs under run_async and follows its
 * tasks through shared atomics and exception_ptrs, because a task frame can outlive the test
 * frame. eventually and within put time limits on the waits. log_capture checks that only an
 * escaping exception is logged as an error, with the task's name, and that an abort is logged at
 * debug. A joinable task's end arrives as a nested outcome: the outer one says whether the task
 * returned at all, and the inner one holds what it returned.
 */
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/cancel.hpp"
#include "core/frame_channel.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/wait_helpers.hpp"

namespace zavrik_agent::core {
namespace {

using namespace test_wait;
using test_support::log_capture;
using test_support::run_async;

// A plain substring search over the captured messages; it gives false for an empty list.
bool any_message_contains(const std::vector<std::string>& messages, std::string_view part) {
  for (const auto& m : messages) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(abort_handle, an_empty_handle_is_finished_and_abort_is_harmless) {
  // A default-constructed handle counts as finished, and aborting it must do nothing.
  abort_handle h;
  EXPECT_TRUE(h.finished());
  h.abort();
}

TEST(spawn, runs_the_task_and_reports_its_end) {
  log_capture logs;
  run_async([]() -> awaitable<void> {
    // The flag is passed to the coroutine as a parameter, so its frame holds its own reference and
    // not one into the test frame.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<std::atomic<bool>> ran) -> awaitable<void> {
          co_await sleep_for(5ms);
          *ran = true;
        }(ran),
        "quick");
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }));
    EXPECT_TRUE(*ran);
    h.abort();  // after the end: nothing happens
  }());
  EXPECT_TRUE(logs.messages(spdlog::level::err).empty());
  // A task that ends normally leaves no debug line from the core logger.
  EXPECT_TRUE(logs.messages(spdlog::level::debug, "zavrik_agent::core").empty());
}

// A task spawned from inside a strand runs beside it, not queued behind it; spawn_on shares it.
TEST(spawn, a_task_gets_its_own_strand_while_spawn_on_shares_one) {
  run_async([]() -> awaitable<void> {
    auto base = co_await asio::this_coro::executor;
    // The strand sits on the base executor, so strands made from it are separate ones.
    auto shared = asio::make_strand(base_executor(base));
    auto inside_shared = std::make_shared<std::atomic<int>>(-1);
    auto beside = std::make_shared<std::atomic<int>>(-1);
    // The first stretch of a spawned task may run inline in its spawner; look after a hop.
    auto probe = [](task_strand s, std::shared_ptr<std::atomic<int>> out) -> awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      *out = s.running_in_this_thread() ? 1 : 0;
    };
    auto parent = [](task_strand s, decltype(probe) probe,
                     std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<std::atomic<int>> beside)
        -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // spawn_on puts the probe on the strand it was given, so it sees that strand running in its
      // thread and writes 1.
      spawn_on(s, probe(s, inside), "shares the strand");
      // Even though ex here is the parent's strand, spawn gives the probe a strand of its own, so
      // it writes 0.
      spawn(ex, probe(s, beside), "beside the strand");
    };
    spawn_on(shared, parent(shared, probe, inside_shared, beside), "parent");
    // Both flags start at -1, so this waits until each probe has written a verdict.
    EXPECT_TRUE(co_await eventually([&] { return *inside_shared >= 0 && *beside >= 0; }));
    EXPECT_EQ(*inside_shared, 1);
    EXPECT_EQ(*beside, 0);
  }());
}

TEST(spawn, an_escaping_exception_is_logged_at_error_with_the_task_name) {
  log_capture logs;
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = spawn(
        ex,
        []() -> awaitable<void> {
          co_await sleep_for(1ms);
          throw std::runtime_error("boom");
        }(),
        "exploder");
    auto b = spawn(
        ex,
        []() -> awaitable<void> {
          co_await sleep_for(1ms);
          // A system_error that is not a cancellation counts as a failure, so it is logged at
          // error like any other exception.
          throw boost::system::system_error(asio::error::connection_reset);
        }(),
        "resetter");
    EXPECT_TRUE(co_await eventually([&] { return a.finished() && b.finished(); }));
  }());
  auto errors = logs.messages(spdlog::level::err, "zavrik_agent::core");
  // Exactly one error per task is expected, and nothing more.
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_TRUE(any_message_contains(errors, "exploder")) << testing::PrintToString(errors);
  EXPECT_TRUE(any_message_contains(errors, "boom"));
  EXPECT_TRUE(any_message_contains(errors, "resetter"));
}

TEST(spawn, abort_unwinds_at_the_next_await_and_logs_at_debug) {
  log_capture logs;
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    // Marks the frame's destruction; a moved-from guard marks nothing.
    struct on_unwind {
      // The moved-from guard's shared_ptr is left null, so only the guard in the coroutine frame
      // sets the flag when it is destroyed.
      explicit on_unwind(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
      on_unwind(on_unwind&& o) noexcept : flag(std::move(o.flag)) {}
      ~on_unwind() {
        if (flag) *flag = true;
      }
      std::shared_ptr<std::atomic<bool>> flag;
    };
    auto h = spawn(
        ex,
        [](std::shared_ptr<std::atomic<bool>> reached, on_unwind guard) -> awaitable<void> {
          co_await sleep_for(10s);
          *reached = true;
        }(reached, on_unwind{unwound}),
        "sleeper");
    co_await sleep_for(10ms);
    EXPECT_FALSE(h.finished());
    // Abort from a thread outside the runtime.
    std::thread([h] { h.abort(); }).join();
    // The abort comes from a foreign thread, yet it must still stop the task within a second.
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    EXPECT_FALSE(*reached);
    // The guard's flag is set only when the coroutine frame is destroyed, so the abort must have
    // freed the frame.
    EXPECT_TRUE(*unwound);
    // A second abort, after the end, must be harmless.
    h.abort();
  }());
  EXPECT_TRUE(logs.messages(spdlog::level::err).empty()) << "an abort is no error";
  // The debug line must name the aborted task.
  EXPECT_TRUE(any_message_contains(logs.messages(spdlog::level::debug, "zavrik_agent::core"), "sleeper"));
}

// An abort that reaches both sides of `||` or `&&` escapes as one asio::multiple_exceptions;
// it is still an abort, never an ERROR.
TEST(spawn, an_abort_inside_a_race_or_a_join_is_logged_at_debug_not_as_an_error) {
  using namespace asio::experimental::awaitable_operators;
  log_capture logs;
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wait_long = []() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(use_awaitable);
    };
    auto race = spawn(
        ex, [](decltype(wait_long) w) -> awaitable<void> { co_await (w() || w()); }(wait_long), "race");
    auto join = spawn(
        ex, [](decltype(wait_long) w) -> awaitable<void> { co_await (w() && w()); }(wait_long), "join");
    auto nested = spawn(
        ex, [](decltype(wait_long) w) -> awaitable<void> { co_await ((w() || w()) && (w() || w())); }(wait_long),
        "nested");
    co_await sleep_for(10ms);
    race.abort();
    join.abort();
    nested.abort();
    EXPECT_TRUE(co_await eventually([&] { return race.finished() && join.finished() && nested.finished(); }, 1s));
  }());
  EXPECT_TRUE(logs.messages(spdlog::level::err).empty()) << testing::PrintToString(logs.messages(spdlog::level::err));
  auto debug = logs.messages(spdlog::level::debug, "zavrik_agent::core");
  for (const char* name : {"race", "join", "nested"}) {
    // The expected debug text is the quoted task name followed by "interrotto", the way the core
    // logger words an abort.
    EXPECT_TRUE(any_message_contains(debug, std::string("'") + name + "' interrotto")) << name;
  }
}

TEST(sleep_for, waits_at_least_its_time) {
  run_async([]() -> awaitable<void> {
    // A zero duration must also return, and the 30ms case checks that sleep_for does not wake
    // early.
    for (auto d : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
      auto start = std::chrono::steady_clock::now();
      co_await sleep_for(d);
      EXPECT_GE(std::chrono::steady_clock::now() - start, d);
    }
  }());
}

// A sleep that swallowed the abort would let the task run its next step, one that does not
// await, before anything stopped it.
TEST(sleep_for, an_abort_ends_the_wait_with_the_cancellation_before_the_next_step) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto thrown = std::make_shared<std::exception_ptr>();
    auto went_on = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(
        ex,
        [](std::shared_ptr<std::exception_ptr> thrown, std::shared_ptr<std::atomic<bool>> went_on) -> awaitable<void> {
          try {
            co_await sleep_for(10s);
          } catch (...) {
            *thrown = std::current_exception();
            // The exception is rethrown after being recorded, so the task still ends by the abort.
            throw;
          }
          *went_on = true;
        }(thrown, went_on),
        "sleeper");
    co_await sleep_for(10ms);
    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    EXPECT_FALSE(*went_on);
    // What the sleep threw must be classed as a cancellation.
    EXPECT_TRUE(is_cancellation(*thrown));
  }());
}

// What a waiter learns of a joined task's end, in one line.
template <class T>
std::string end_text(const outcome<outcome<T>>& end) {
  // An outer error means the task never returned a value: it threw or was cancelled. An inner
  // error is a failure that the task returned itself.
  if (!end) return "abnormal: " + end.error();
  if (!*end) return "failure: " + end->error();
  return "returned";
}

TEST(spawn_joinable, the_waiter_gets_the_result_or_how_the_task_ended_without_one) {
  log_capture logs;
  using result = outcome<std::string>;
  const struct {
    const char* name;
    awaitable<result> (*task)();
    std::string expected;
  } cases[] = {
      {"returns", []() -> awaitable<result> {
         co_await sleep_for(1ms);
         co_return std::string("logs");
       },
       "returned"},
      {"fails", []() -> awaitable<result> {
         co_await sleep_for(1ms);
         co_return fail("no grant");
       },
       "failure: no grant"},
      {"throws", []() -> awaitable<result> {
         co_await sleep_for(1ms);
         throw std::runtime_error("boom");
       },
       "abnormal: task panicked: boom"},
      {"throws a cancellation of its own", []() -> awaitable<result> {
         co_await sleep_for(1ms);
         // A cancellation error thrown by the task itself is reported the same way as an abort.
         throw boost::system::system_error(asio::error::operation_aborted);
       },
       "abnormal: task was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([](const auto& c) -> awaitable<void> {
      // spawn_joinable returns an abort handle together with an end object whose wait() delivers
      // how the task ended.
      auto [handle, end] = spawn_joinable(co_await asio::this_coro::executor, c.task(), c.name);
      auto got = co_await within(2s, end.wait());
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(end_text(*got), c.expected);
      // The layers are: within's result, then the outer outcome, then the inner outcome, then the
      // string.
      if (*got && **got) EXPECT_EQ(***got, "logs");
    }(c));
  }
  // The task is still logged as any task is: only the exception as an error.
  auto errors = logs.messages(spdlog::level::err, "zavrik_agent::core");
  // A returned failure and a cancellation the task threw itself are not errors, so only the
  // throwing case logs one.
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_TRUE(any_message_contains(errors, "'throws'"));
  EXPECT_TRUE(any_message_contains(errors, "boom"));
}

// The task has not run yet when it is aborted: it stops at its first wait.
TEST(spawn_joinable, an_abort_right_after_the_spawn_ends_the_task_as_cancelled_before_its_work) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Repeating the race between spawn and abort covers timings in which the task has or has not
    // started yet.
    for (int round = 0; round < 20; ++round) {
      auto worked = std::make_shared<std::atomic<bool>>(false);
      auto [handle, end] = spawn_joinable(
          ex,
          [](std::shared_ptr<std::atomic<bool>> worked) -> awaitable<void> {
            co_await sleep_for(2s);
            *worked = true;
          }(worked),
          "early");
      // The abort comes before the task's first stretch has run, and the waiter must still get the
      // cancelled result.
      handle.abort();
      auto got = co_await within(1s, end.wait());
      CO_ASSERT_TRUE(got);
      CO_ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), "task was cancelled") << "round " << round;
      EXPECT_FALSE(*worked) << "round " << round;
    }
  }());
}

// The waiter wakes only once the task's frame is gone, so what it held is free by then: the
// phone's permit a set-up took, say.
TEST(spawn_joinable, an_abort_midway_wakes_the_waiter_after_the_task_let_go_of_what_it_held) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore sem(ex);
    auto [handle, end] = spawn_joinable(
        ex,
        [](async_semaphore sem) -> awaitable<void> {
          // The permit lives in the task's frame, so it is freed only when that frame is
          // destroyed.
          auto permit = co_await sem.acquire();
          co_await sleep_for(10s);
          ADD_FAILURE() << "the aborted task went on";
        }(sem),
        "holder");
    co_await sleep_for(10ms);
    EXPECT_FALSE(sem.try_acquire()) << "the task holds the permit while it runs";
    handle.abort();
    auto got = co_await within(1s, end.wait());
    CO_ASSERT_TRUE(got);
    CO_ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "task was cancelled");
    // end.wait returned only after the frame was gone, so the permit must already be free.
    EXPECT_TRUE(sem.try_acquire());
  }());
}

// The waiter unwinds at its wait; the task it waited for is not its to end, and finishes.
TEST(spawn_joinable, an_aborted_waiter_unwinds_and_the_task_runs_on) {
  log_capture logs;
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto waiter_saw = std::make_shared<std::exception_ptr>();
    auto waiter_went_on = std::make_shared<std::atomic<bool>>(false);
    auto waiter = spawn(
        ex,
        [](std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<std::exception_ptr> saw,
           std::shared_ptr<std::atomic<bool>> went_on) -> awaitable<void> {
          // The joined task is started from inside the waiter, and it sleeps longer than the 10ms
          // before the waiter is aborted.
          auto [handle, end] = spawn_joinable(
              co_await asio::this_coro::executor,
              [](std::shared_ptr<std::atomic<bool>> finished) -> awaitable<void> {
                co_await sleep_for(50ms);
                *finished = true;
              }(finished),
              "joined");
          // Aborting the waiter interrupts this wait; the exception is recorded and rethrown.
          try {
            (void)co_await end.wait();
          } catch (...) {
            *saw = std::current_exception();
            throw;
          }
          *went_on = true;
        }(finished, waiter_saw, waiter_went_on),
        "waiter");
    co_await sleep_for(10ms);
    waiter.abort();
    EXPECT_TRUE(co_await eventually([&] { return waiter.finished(); }, 1s));
    EXPECT_FALSE(*waiter_went_on);
    EXPECT_TRUE(is_cancellation(*waiter_saw));
    // At this point only about 10ms have passed of the joined task's 50ms sleep, so it cannot have
    // finished yet.
    EXPECT_FALSE(*finished) << "the waiter's abort did not wait for the task";
    // The joined task runs to its end on its own, even though its waiter is gone.
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }, 1s));
  }());
  EXPECT_TRUE(logs.messages(spdlog::level::err).empty());
}

TEST(is_cancellation, tells_an_abort_from_a_failure_through_groups) {
  using boost::asio::multiple_exceptions;
  auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  auto channel = std::make_exception_ptr(boost::system::system_error(asio::experimental::error::channel_cancelled));
  auto reset = std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset));
  auto bug = std::make_exception_ptr(std::runtime_error("bug"));
  // The wrapped exception becomes the group's first one, the one these cases judge the group by;
  // nesting puts one group inside another.
  auto group = [](std::exception_ptr first) { return std::make_exception_ptr(multiple_exceptions(first)); };
  const struct {
    const char* name;
    std::exception_ptr e;
    bool cancelled;
  } cases[] = {
      {"operation aborted", aborted, true},
      {"channel cancelled", channel, true},
      {"group of aborts", group(aborted), true},
      {"group of groups", group(group(channel)), true},
      {"group led by a failure", group(reset), false},
      {"group led by a bug", group(bug), false},
      {"plain failure", reset, false},
      {"plain bug", bug, false},
      {"empty group", group(nullptr), false},
      {"no exception", nullptr, false},
  };
  // A null exception_ptr and an empty group are never cancellations, and a group counts as one
  // only if its first exception does.
  for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.e), c.cancelled) << c.name;
}

TEST(spawn, abort_right_after_spawn_stops_the_task_before_its_work) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      auto reached = std::make_shared<std::atomic<bool>>(false);
      auto h = spawn(
          ex,
          [](std::shared_ptr<std::atomic<bool>> reached) -> awaitable<void> {
            co_await sleep_for(2s);
            *reached = true;
          }(reached),
          "early");
      // As in the joinable case, this abort may arrive before the task has reached its sleep.
      h.abort();
      EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s)) << "round " << i;
      EXPECT_FALSE(*reached);
    }
  }());
}

TEST(spawn, an_aborted_task_waiting_on_a_full_channel_releases_its_permit) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore sem(ex);
    // The channel holds two frames, so after these two offers the task's send has to wait.
    auto [tx, rx] = make_frame_channel(ex, 2);
    EXPECT_TRUE(tx.offer("1"));
    EXPECT_TRUE(tx.offer("2"));

    auto sending = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(
        ex,
        [](async_semaphore sem, FrameSender s, std::shared_ptr<std::atomic<bool>> sending) -> awaitable<void> {
          auto permit = co_await sem.acquire();
          *sending = true;
          (void)co_await s.send("3");
          ADD_FAILURE() << "the send on a full queue returned instead of unwinding";
        }(sem, tx, sending),
        "blocked sender");
    { FrameSender drop = std::move(tx); }
    // tx was moved out and dropped in the braces above, so the task's copy is now the only sender
    // left.
    EXPECT_TRUE(co_await eventually([&] { return sending->load(); }));
    co_await sleep_for(10ms);
    EXPECT_FALSE(sem.try_acquire()) << "the task holds the permit while it waits";

    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    // Unwinding from the blocked send destroyed the frame and, with it, the permit.
    EXPECT_TRUE(sem.try_acquire()) << "unwinding must release the permit";

    // The aborted frame was never queued, and the task's sender went with it.
    for (const char* expected : {"1", "2"}) {
      auto item = co_await within(1s, rx.receive());
      CO_ASSERT_TRUE(item && *item);
      EXPECT_EQ(**item, expected);
    }
    // With the task's sender destroyed, receive returns an empty result after the two queued
    // frames, and the test takes that as the channel's end.
    auto end = co_await within(1s, rx.receive());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }());
}

TEST(spawn, an_aborted_task_waiting_on_a_semaphore_unwinds_and_frees_what_it_held) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore first(ex), second(ex);
    auto blocker = second.try_acquire();
    CO_ASSERT_TRUE(blocker);
    auto h = spawn(
        ex,
        [](async_semaphore first, async_semaphore second) -> awaitable<void> {
          auto a = co_await first.acquire();
          auto b = co_await second.acquire();  // waits: `second` is taken
          ADD_FAILURE() << "acquired a taken permit";
        }(first, second),
        "two permits");
    co_await sleep_for(20ms);
    // The task holds first while it waits for second.
    EXPECT_FALSE(first.try_acquire());
    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }, 1s));
    // The abort unwound the wait for second and released first along the way.
    EXPECT_TRUE(first.try_acquire());
    blocker.reset();
    // The aborted wait took nothing from second, so freeing the blocker leaves it free.
    EXPECT_TRUE(second.try_acquire());
  }());
}

// A loop run by one thread already runs one handler at a time, so tasks sharing an I/O object
// get the loop's own executor there; a loop run by several threads, or a caller off the loop,
// needs a strand.
TEST(serial_executor, is_the_loop_itself_only_on_a_loop_run_by_one_thread) {
  const struct {
    const char* name;
    unsigned threads;
    bool expect_loop;
  } cases[] = {{"one loop thread", 1, true}, {"four loop threads", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool got_loop = false, got_strand = false;
    run_async(
        [](bool& loop, bool& strand) -> awaitable<void> {
          // serial_executor gives back a type-erased executor; target<> reveals which kind of
          // executor it wraps.
          auto serial = serial_executor(co_await asio::this_coro::executor);
          loop = serial.target<loop_executor>() != nullptr;
          strand = serial.target<task_strand>() != nullptr;
        }(got_loop, got_strand),
        c.threads);
    EXPECT_EQ(got_loop, c.expect_loop);
    EXPECT_EQ(got_strand, !c.expect_loop);
  }
  runtime rt;
  // A runtime's executor, used from a thread outside its loop, gets a strand.
  auto off_loop = serial_executor(rt.executor());
  EXPECT_NE(off_loop.target<task_strand>(), nullptr);
}

}  // namespace
}  // namespace zavrik_agent::core
