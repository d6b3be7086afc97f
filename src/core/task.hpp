#pragma once
// Detached tasks whose exceptions are logged, with abort handles.
//
// A task runs on a strand of its own, or (spawn_on) on a serial executor it shares with the
// tasks that use the same I/O object. Aborting it emits a terminal cancellation there; the
// task unwinds at its next await, releasing what it holds by RAII.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/asio.hpp"
#include "core/cancel.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::core {

// The event loop's executor and the strands tasks run on, as concrete types: a strand of the
// loop's executor fits in any_io_executor's in-place storage, so the copies Asio makes of it for
// every asynchronous operation (to track work) allocate nothing.
using loop_executor = asio::io_context::executor_type;
using task_strand = asio::strand<loop_executor>;

class abort_handle {
 public:
  abort_handle() = default;
  // Asks the task to stop at its next await. Safe from any thread, and after the task ended.
  void abort() const;
  bool finished() const;

 private:
  friend abort_handle spawn_on(asio::any_io_executor, awaitable<void>, std::string);
  struct state;
  std::shared_ptr<state> state_;
};

// The executor beneath any strands `ex` is wrapped in: the runtime's own event loop.
loop_executor base_executor(const asio::any_io_executor& ex);

// Starts `task` detached on a new strand of the runtime beneath `ex`, so it runs beside its
// spawner rather than inside the spawner's strand. An exception that escapes it is logged at
// ERROR with `name`; an abort is logged at DEBUG.
abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name);

// An executor that runs one handler at a time, beneath `ex`, for tasks that share an I/O object
// (a connection's reader and writer). Called on a thread that runs its loop alone (the agent's
// runtime), it is that loop's own executor: one thread already runs one handler at a time, and
// the loop's executor is free to copy, where a strand costs two atomic counts on every
// operation of every frame. Anywhere else it is a new strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

// The same, on exactly `serial`: a strand or what `serial_executor` gave, shared by tasks that
// use the same I/O object and so must never run at the same time.
abort_handle spawn_on(asio::any_io_executor serial, awaitable<void> task, std::string name);

// Aborts every task spawned on `loop` that still runs, and those they spawn as they unwind, and
// waits until each has ended or `limit` has elapsed; true when none is left. The loop must be
// running on other threads. A loop may only be destroyed once this is true: destroyed with tasks
// still suspended, it unwinds them during its own shutdown, where a task that signals a channel
// whose service has already gone calls through a null waiter.
bool end_tasks(asio::execution_context& loop, std::chrono::steady_clock::duration limit);

namespace detail {

// Signalled once, when a joined task's frame goes, however it goes: returned, threw, or was
// destroyed unrun.
class join_signal {
 public:
  explicit join_signal(asio::any_io_executor ex);
  ~join_signal();
  void signal();
  // The waiter's own abort ends the wait with the cancellation exception.
  awaitable<void> wait();

 private:
  struct channel;
  std::unique_ptr<channel> channel_;
};

template <class T>
struct join_state {
  explicit join_state(asio::any_io_executor ex) : end(std::move(ex)) {}
  join_signal end;
  // Written by the task before the signal, read by the waiter after it.
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> result;
  std::string abnormal = "task ended without a result";
};

// Owns the task, so that its frame is gone before the signal even when neither ever ran.
template <class T>
struct joined_task {
  std::shared_ptr<join_state<T>> state;
  std::optional<awaitable<T>> task;
  joined_task(std::shared_ptr<join_state<T>> s, awaitable<T> t) : state(std::move(s)), task(std::move(t)) {}
  joined_task(joined_task&& o) noexcept : state(std::move(o.state)), task(std::move(o.task)) {}
  ~joined_task() {
    task.reset();
    if (state) state->end.signal();
  }
};

template <class T>
awaitable<void> run_joined(joined_task<T> joined) {
  auto& state = *joined.state;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(*joined.task);
      state.result.emplace();
    } else {
      state.result.emplace(co_await std::move(*joined.task));
    }
  } catch (const std::exception& e) {
    state.abnormal = is_cancellation(std::current_exception()) ? std::string("task was cancelled")
                                                               : std::string("task panicked: ") + e.what();
    throw;  // logged by spawn, as any task's
  }
}

}  // namespace detail

// The end of a task started by spawn_joinable.
template <class T>
class join_handle {
 public:
  // Waits for the task to end, once. Its result, or a failure that says how it ended without
  // one: "task was cancelled" (aborted), "task panicked: <what>" (an exception escaped it), or
  // "task ended without a result" (its frame destroyed unrun, with the event loop). Aborting
  // the waiter ends the wait with the cancellation exception; the task runs on.
  awaitable<outcome<T>> wait() const { return wait_on(state_); }

 private:
  template <class U>
  friend struct joinable_task;
  explicit join_handle(std::shared_ptr<detail::join_state<T>> s) : state_(std::move(s)) {}

  static awaitable<outcome<T>> wait_on(std::shared_ptr<detail::join_state<T>> state) {
    co_await state->end.wait();
    if (!state->result) co_return fail(state->abnormal);
    if constexpr (std::is_void_v<T>) {
      co_return outcome<void>{};
    } else {
      co_return outcome<T>(std::move(*state->result));
    }
  }

  std::shared_ptr<detail::join_state<T>> state_;
};

// A task started by spawn_joinable: what aborts it, and what waits for its end.
template <class T>
struct joinable_task {
  abort_handle handle;
  join_handle<T> end;

  joinable_task(abort_handle h, std::shared_ptr<detail::join_state<T>> s)
      : handle(std::move(h)), end(std::move(s)) {}
};

// Starts `task` as spawn does (its exceptions and abort are logged the same way) and gives,
// beside its abort handle, its end for another task to wait for.
template <class T>
joinable_task<T> spawn_joinable(asio::any_io_executor ex, awaitable<T> task, std::string name) {
  auto state = std::make_shared<detail::join_state<T>>(ex);
  auto handle = spawn(ex, detail::run_joined(detail::joined_task<T>(state, std::move(task))), std::move(name));
  return joinable_task<T>(std::move(handle), std::move(state));
}

// Waits `d`. An abort ends the wait with the cancellation exception, never quietly: the caller
// unwinds here rather than going on to its next step.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zavrik_agent::core
