/*
 * Checks async_semaphore permits and async_mutex guards from coroutines driven by run_async.
 * Permits can be taken with try_acquire or an awaited acquire, and they are given back by release,
 * reset, scope end or assignment. Waiters resume in the order they queued, and an aborted waiter
 * never takes a permit. The mutex test runs the loop on four threads and checks that the guarded
 * section is never entered twice at once.
 */
#include "core/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/task.hpp"
#include "support/async.hpp"
#include "support/wait_helpers.hpp"

namespace zavrik_agent::core {
namespace {

using namespace test_wait;
using test_support::run_async;

TEST(async_semaphore, one_permit_at_a_time_and_release_by_any_path) {
  run_async([]() -> awaitable<void> {
    async_semaphore a(co_await asio::this_coro::executor);
    async_semaphore b(co_await asio::this_coro::executor);

    auto p = a.try_acquire();
    CO_ASSERT_TRUE(p && *p);
    EXPECT_FALSE(a.try_acquire());
    p->release();
    EXPECT_FALSE(*p);
    p->release();  // twice is harmless and must not free a permit someone else holds
    auto q = a.try_acquire();
    CO_ASSERT_TRUE(q);
    // p was already released twice, so this third release must leave q's permit taken; the next
    // check proves it.
    p->release();
    EXPECT_FALSE(a.try_acquire()) << "a released permit released again freed the next holder's";

    // Moving hands the permit over; the moved-from one releases nothing.
    async_semaphore::permit moved = std::move(*q);
    // Destroying the moved-from permit must free nothing, so the semaphore stays taken afterwards.
    q.reset();
    EXPECT_FALSE(a.try_acquire());
    // Assigning over a held permit releases the old one.
    auto held_b = b.try_acquire();
    CO_ASSERT_TRUE(held_b);
    moved = std::move(*held_b);
    EXPECT_TRUE(a.try_acquire()) << "a's permit was overwritten and must be free";
    EXPECT_FALSE(b.try_acquire()) << "b's permit lives on in `moved`";
    // Assigning an empty permit over `moved` releases the permit from b that it held.
    moved = async_semaphore::permit{};
    EXPECT_TRUE(b.try_acquire());

    // Awaited acquisition of a free permit completes at once; scope end releases it.
    {
      // within bounds the wait at one second; r is tested both for the wait's result and for the
      // permit inside it.
      auto r = co_await within(1s, a.acquire());
      EXPECT_TRUE(r && *r);
    }
    EXPECT_TRUE(a.try_acquire());
  }());
}

TEST(async_semaphore, waiters_resume_in_arrival_order_on_release) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore sem(ex);
    auto holder = sem.try_acquire();
    CO_ASSERT_TRUE(holder);

    // The vector and its mutex are shared through shared_ptr so each waiter owns a reference, and
    // the lock guards reads made from the test coroutine.
    auto order = std::make_shared<std::vector<int>>();
    auto mutex = std::make_shared<std::mutex>();
    std::vector<abort_handle> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn(
          ex,
          [](async_semaphore sem, int i, std::shared_ptr<std::vector<int>> order,
             std::shared_ptr<std::mutex> m) -> awaitable<void> {
            // Each waiter gets its own copy of sem, and the test relies on every copy blocking on
            // the one permit the holder keeps.
            auto p = co_await sem.acquire();
            {
              std::lock_guard lock(*m);
              order->push_back(i);
            }
            // Holding the permit a little longer makes each later waiter resume only when this
            // one's scope releases it.
            co_await sleep_for(2ms);
          }(sem, i, order, mutex),
          "waiter"));
      co_await sleep_for(10ms);  // let each one queue before the next
    }
    EXPECT_TRUE(order->empty()) << "nobody may pass while the permit is held";
    // Releasing starts a chain: waiter 0 gets the permit and frees it after 2ms, then waiter 1
    // gets it, then waiter 2.
    holder.reset();
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard lock(*mutex);
      return order->size() == 3;
    }));
    std::lock_guard lock(*mutex);
    // Waiters queued 10ms apart in spawn order, so the recorded order must match it.
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
  }());
}

TEST(async_semaphore, an_aborted_waiter_takes_no_permit) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async_semaphore sem(ex);
    auto holder = sem.try_acquire();
    CO_ASSERT_TRUE(holder);

    auto passed = std::make_shared<std::atomic<bool>>(false);
    auto waiter = spawn(
        ex,
        [](async_semaphore sem, std::shared_ptr<std::atomic<bool>> passed) -> awaitable<void> {
          auto p = co_await sem.acquire();
          *passed = true;
        }(sem, passed),
        "waiter");
    // 20ms gives the waiter time to reach acquire and queue behind the holder.
    co_await sleep_for(20ms);
    waiter.abort();
    EXPECT_TRUE(co_await eventually([&] { return waiter.finished(); }));
    EXPECT_FALSE(*passed);

    holder.reset();
    // This succeeds only if the abort took the waiter off the queue and did not hand it the
    // released permit.
    EXPECT_TRUE(sem.try_acquire()) << "the aborted waiter left a permit taken";
  }());
}

TEST(async_mutex, excludes_across_threads_and_awaits) {
  // The trailing 4 is the thread count for the loop, so the counter tasks really run in parallel.
  run_async(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // value counts the finished increments, inside counts tasks now in the locked section, and
        // most_inside keeps the highest count seen.
        struct counters {
          int value = 0;
          int inside = 0;
          int most_inside = 0;
        };
        auto m = std::make_shared<async_mutex<counters>>(ex);
        auto done = std::make_shared<std::atomic<int>>(0);
        constexpr int tasks = 4, rounds = 100;
        for (int t = 0; t < tasks; ++t) {
          spawn(
              ex,
              [](std::shared_ptr<async_mutex<counters>> m, std::shared_ptr<std::atomic<int>> done) -> awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                  auto g = co_await m->lock();
                  int seen = g->value;
                  g->inside++;
                  g->most_inside = std::max(g->most_inside, g->inside);
                  // The task suspends while it still holds the guard, so other threads get a
                  // chance to enter; a lost update would leave value below 400.
                  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // hand the thread over
                  g->value = seen + 1;
                  g->inside--;
                }
                ++*done;
              }(m, done),
              "counter");
        }
        EXPECT_TRUE(co_await eventually([&] { return done->load() == tasks; }, 5s));
        auto g = co_await m->lock();
        EXPECT_EQ(g->value, tasks * rounds);
        // A most_inside above 1 would mean two tasks were inside the section at once.
        EXPECT_EQ(g->most_inside, 1);
      }(),
      4);
}

}  // namespace
}  // namespace zavrik_agent::core
