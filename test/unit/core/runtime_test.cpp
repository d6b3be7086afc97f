#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/frame_channel.hpp"
#include "core/process.hpp"
#include "core/task.hpp"
#include "support/async.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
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


// Where a frame went: not yet, unwound by a loop thread, or destroyed elsewhere (by the
// loop's own destruction, on the thread that destroyed it).
enum class unwound { not_yet, on_the_loop, elsewhere };

struct unwind_probe {
  std::atomic<unwound>& where;
  asio::io_context* loop;
  ~unwind_probe() { where = detail::this_thread_loop.loop == loop ? unwound::on_the_loop : unwound::elsewhere; }
};

struct join_and_wait_state {
  asio::io_context* loop = nullptr;
  std::atomic<unwound> task{unwound::not_yet}, waiter{unwound::not_yet};
  std::atomic<bool> task_waiting{false}, waiter_waiting{false};
  std::filesystem::path pid_file;  // where the tool run's child writes its pid
};

using joined_work = awaitable<void> (*)(std::shared_ptr<join_and_wait_state>);

// A starter that runs its work as a joined task and waits for its end, as the install and the
// companion set-up do.
awaitable<void> start_and_wait(std::shared_ptr<join_and_wait_state> st, joined_work work) {
  unwind_probe probe{st->waiter, st->loop};
  auto [handle, end] = spawn_joinable(co_await asio::this_coro::executor, work(st), "joined");
  st->waiter_waiting = true;
  // The stop aborts both in one round: whether the waiter hears the task's end first or its
  // own abort depends on the order the loop keeps its tasks in (libc++ and libstdc++ differ),
  // and either way its frame must end on the loop.
  (void)co_await end.wait();
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Polls `condition` from the test's own thread until it holds or `limit` elapses.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The agent's stop destroys its runtime while tasks wait: a joined task stuck in a wait, and
// its starter waiting for that task's end. Both must unwind on the running loop before the loop
// goes: destroyed by the loop's own shutdown, the joined task's end signals a channel that has
// been torn down already, and the process crashes. A tool run's child goes with its task.
TEST(runtime, destroying_it_unwinds_a_joined_task_and_its_waiter_on_the_running_loop) {
  const struct {
    const char* name;
    joined_work work;
  } cases[] = {
      {"a timer", [](std::shared_ptr<join_and_wait_state> st) -> awaitable<void> {
         unwind_probe probe{st->task, st->loop};
         st->task_waiting = true;
         co_await sleep_for(1h);
       }},
      {"a tool run", [](std::shared_ptr<join_and_wait_state> st) -> awaitable<void> {
         unwind_probe probe{st->task, st->loop};
         st->task_waiting = true;
         (void)co_await run_program("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 3600", st->pid_file.string()},
                                    run_options{.kill_on_abandon = true});
       }},
  };
  test_support::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<join_and_wait_state>();
    st->pid_file = dir.path() / (std::string(c.name) + ".pid");
    std::optional<pid_t> child;
    {
      runtime rt;
      st->loop = &rt.context();
      // The reactor first, so that it is older than the join's channel and is shut down after
      // it, as in the agent, which has sockets and timers long before any join.
      asio::steady_timer early(rt.context());
      spawn(rt.executor(), start_and_wait(st, c.work), "starter");
      ASSERT_TRUE(wait_until([&] { return st->task_waiting && st->waiter_waiting; }, 5s));
      if (c.work == cases[1].work) {
        ASSERT_TRUE(wait_until([&] { return read_pid(st->pid_file).has_value(); }, 5s));
        child = read_pid(st->pid_file);
      }
      std::this_thread::sleep_for(20ms);  // both suspended in their waits
    }
    EXPECT_EQ(st->task, unwound::on_the_loop);
    EXPECT_EQ(st->waiter, unwound::on_the_loop);
    if (child) EXPECT_TRUE(wait_until([&] { auto state = test_support::process_state(*child);
      return !state || *state == 'Z'; }, 5s)) << "the tool's child runs on";
  }
}

}  // namespace
}  // namespace zavrik_agent::core
