#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/frame_channel.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/wait_helpers.hpp"

namespace zavrik_agent::core {
namespace {

using namespace test_wait;
using test_support::run_async;

// The threads that ran a stretch of some task, as seen at each resumption.
struct thread_log {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  void here() {
    std::lock_guard lock(mutex);
    ids.insert(std::this_thread::get_id());
  }
};

// Whatever a task awaits (a timer, another strand, the blocking pool, a frame channel), it
// resumes on the one event-loop thread: a connection's frames never change threads.
TEST(runtime, every_task_resumes_on_the_one_loop_thread) {
  auto tasks = std::make_shared<thread_log>();
  auto pool = std::make_shared<thread_log>();
  {
    runtime rt;
    std::promise<void> done;
    auto worker = [](std::shared_ptr<thread_log> tasks, std::shared_ptr<thread_log> pool,
                     FrameSender out) -> awaitable<void> {
      tasks->here();
      co_await sleep_for(1ms);
      tasks->here();
      int v = co_await run_blocking([pool] {
        pool->here();
        return 7;
      });
      EXPECT_EQ(v, 7);
      tasks->here();
      EXPECT_TRUE(co_await out.send("frame"));
      tasks->here();
    };
    auto root = [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [sender, receiver] = make_frame_channel(ex);
      auto connection = asio::make_strand(base_executor(ex));
      auto a = spawn(ex, worker(tasks, pool, sender), "beside");
      auto b = spawn_on(connection, worker(tasks, pool, sender), "on the connection's strand");
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(co_await receiver.receive());
        tasks->here();
      }
      EXPECT_TRUE(co_await eventually([&] { return a.finished() && b.finished(); }));
    };
    asio::co_spawn(rt.executor(), root(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
  EXPECT_EQ(tasks->ids.size(), 1u);
  ASSERT_FALSE(pool->ids.empty());
  for (auto id : pool->ids) EXPECT_FALSE(tasks->ids.contains(id)) << "blocking work ran on the event loop";
}

// A blocking call holds a pool thread, not the loop: here it can only return once another task
// has run meanwhile.
TEST(runtime, a_blocking_call_leaves_other_tasks_running) {
  run_async([]() -> awaitable<void> {
    auto other_ran = std::make_shared<std::promise<void>>();
    auto ex = co_await asio::this_coro::executor;
    spawn(
        ex,
        [](std::shared_ptr<std::promise<void>> ran) -> awaitable<void> {
          co_await sleep_for(1ms);
          ran->set_value();
        }(other_ran),
        "other");
    auto waited = co_await within(5s, run_blocking([f = other_ran->get_future().share()] {
                                    return f.wait_for(5s) == std::future_status::ready;
                                  }));
    CO_ASSERT_TRUE(waited);
    EXPECT_TRUE(*waited) << "the other task did not run while the blocking call waited";
  }());
}

TEST(run_blocking, hands_back_values_nothing_and_exceptions) {
  run_async([]() -> awaitable<void> {
    EXPECT_EQ(co_await run_blocking([] { return std::string("text"); }), "text");
    auto moved = co_await run_blocking([] { return std::make_unique<int>(3); });
    EXPECT_EQ(*moved, 3);
    bool ran = false;
    co_await run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    bool caught = false;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(caught);
  }());
}

// An aborted caller unwinds at once; the pool thread finishes its call later, touching only
// what it owns.
TEST(run_blocking, an_aborted_caller_unwinds_while_the_call_goes_on) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  run_async([](std::shared_ptr<std::promise<void>> release, std::shared_ptr<std::promise<void>> finished)
                -> awaitable<void> {
    auto h = spawn(
        co_await asio::this_coro::executor,
        [](std::shared_future<void> go, std::shared_ptr<std::promise<void>> finished) -> awaitable<void> {
          co_await run_blocking([go, finished] {
            go.wait();
            finished->set_value();
            return 1;
          });
          ADD_FAILURE() << "an aborted task went on";
        }(release->get_future().share(), finished),
        "waits on the pool");
    co_await sleep_for(5ms);
    h.abort();
    EXPECT_TRUE(co_await eventually([&] { return h.finished(); }));
  }(release, finished));
  release->set_value();
  EXPECT_EQ(finished->get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace zavrik_agent::core
