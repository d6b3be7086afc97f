#include "core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "core/log_target.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace zavrik_agent::core {

struct abort_handle::state {
  explicit state(asio::any_io_executor s) : serial(std::move(s)) {}
  asio::any_io_executor serial;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void abort_handle::abort() const {
  if (!state_ || state_->finished) return;
  asio::dispatch(state_->serial, [s = state_] {
    if (!s->finished) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool abort_handle::finished() const { return !state_ || state_->finished; }

loop_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<task_strand>()) return s->get_inner_executor();
  if (auto* e = ex.target<loop_executor>()) return *e;
  // The form Asio uses while it tracks outstanding work: the same loop.
  using tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (auto* e = ex.target<tracked>()) return e->context().get_executor();
  throw std::logic_error("base_executor: not an event loop's executor");
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  auto loop = base_executor(ex);
  const auto& here = detail::this_thread_loop;
  if (here.alone && here.loop == &loop.context()) return loop;
  return asio::make_strand(loop);
}

abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name) {
  return spawn_on(asio::make_strand(base_executor(ex)), std::move(task), std::move(name));
}

namespace {

// The tasks still running on one event loop, kept by the loop itself (a service of it), so
// that the loop can be emptied before it is destroyed.
class live_tasks final : public asio::execution_context::service {
 public:
  using key_type = live_tasks;
  static inline asio::execution_context::id id;

  explicit live_tasks(asio::execution_context& loop) : asio::execution_context::service(loop) {}

  // A task that has ended already (its completion ran first) is not added.
  void add(const void* key, abort_handle handle) {
    std::lock_guard lock(mutex_);
    if (!shut_down_ && !handle.finished()) tasks_.insert_or_assign(key, std::move(handle));
  }

  // Marks the task ended (under the lock, so that an `add` still to come sees it) and drops it.
  void remove(const void* key, std::atomic<bool>& finished) {
    std::lock_guard lock(mutex_);
    finished = true;
    tasks_.erase(key);
    if (tasks_.empty()) emptied_.notify_all();
  }

  std::vector<abort_handle> running() {
    std::lock_guard lock(mutex_);
    std::vector<abort_handle> handles;
    handles.reserve(tasks_.size());
    for (const auto& [key, handle] : tasks_) handles.push_back(handle);
    return handles;
  }

  bool wait_until_empty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_until(lock, deadline, [&] { return tasks_.empty(); });
  }

 private:
  // The loop is being destroyed with tasks still in it (a loop no runtime ran, say). Their
  // handles go now, while every other service still stands: a handle holds its task's strand,
  // which on its destruction unlinks itself from the strand service.
  void shutdown() override {
    std::unordered_map<const void*, abort_handle> gone;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      gone.swap(tasks_);
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::condition_variable emptied_;
  // Keyed by each task's state; an entry leaves when its task's completion runs.
  std::unordered_map<const void*, abort_handle> tasks_;
};

// Runs a spawned task and hands its outcome on. Asio's entry point awaits once more after the
// task, outside its own catch, when the task never suspended; with an abort pending that await
// throws out of the event loop and ends the process. A task aborted before its first step ends
// so (its first await throws at once): once it is over, a pending abort no longer throws.
awaitable<void> run_to_end(awaitable<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

bool end_tasks(asio::execution_context& loop, std::chrono::steady_clock::duration limit) {
  auto& live = asio::use_service<live_tasks>(loop);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Again on every round: an unwinding task may spawn another (a child's reaper, say), and an
    // abort that came while a task was between two waits is met at its next one.
    for (const auto& handle : live.running()) handle.abort();
    auto round = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (live.wait_until_empty(round)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

abort_handle spawn_on(asio::any_io_executor serial, awaitable<void> task, std::string name) {
  abort_handle handle;
  handle.state_ = std::make_shared<abort_handle::state>(std::move(serial));
  auto s = handle.state_;
  auto& loop = asio::query(s->serial, asio::execution::context_as<asio::execution_context&>);
  auto& live = asio::use_service<live_tasks>(loop);
  auto done = [s, &live, name = std::move(name)](std::exception_ptr e) {
    live.remove(s.get(), s->finished);
    if (!e) return;
    if (is_cancellation(e)) {
      logger(core::LOG_TARGET).debug("task '{}' interrotto", name);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      logger(core::LOG_TARGET).error("task '{}' terminato con errore: {}", name, log_safe(err.what()));
    } catch (...) {
      logger(core::LOG_TARGET).error("task '{}' terminato con errore sconosciuto", name);
    }
  };
  asio::co_spawn(s->serial, run_to_end(std::move(task)),
                 asio::bind_cancellation_slot(s->signal.slot(), std::move(done)));
  // Known to the loop only once its start is queued: an `end_tasks` round that aborted it
  // before would have its abort run first.
  live.add(s.get(), handle);
  return handle;
}

namespace detail {

struct join_signal::channel {
  explicit channel(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

join_signal::join_signal(asio::any_io_executor ex) : channel_(std::make_unique<channel>(std::move(ex))) {}

join_signal::~join_signal() = default;

void join_signal::signal() { channel_->done.try_send(boost::system::error_code{}); }

awaitable<void> join_signal::wait() {
  auto [ec] = co_await channel_->done.async_receive(asio::as_tuple(use_awaitable));
  rethrow_if_cancelled(ec);
}

}  // namespace detail

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
  rethrow_if_cancelled(ec);
}

}  // namespace zavrik_agent::core
