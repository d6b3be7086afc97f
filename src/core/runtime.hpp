#pragma once
// The process's asynchronous runtime: one event-loop thread runs every task, and a separate
// pool runs the blocking work (file system, TLS set-up, curl) that `run_blocking` hands it.
//
// One loop thread means a connection's frames never change threads: reading a frame, handling
// it and writing the reply wake no other thread. Tasks still run side by side because none of
// them blocks the loop: blocking calls go to the pool, child processes through the async
// runner, and a task that waits on either lets every other task run meanwhile.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/asio.hpp"

namespace zavrik_agent::core {

class runtime {
 public:
  // The agent's runtime: one event-loop thread.
  runtime() : runtime(1) {}
  // `threads` event-loop threads share the one context. The agent uses one; the tests of the
  // core's primitives use more, to check that those stay safe when other threads use them.
  explicit runtime(unsigned threads);
  // Ends the tasks first, as `shutdown` does; a loop whose tasks would not end is left in place
  // rather than destroyed under them.
  ~runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;

  asio::io_context& context() { return *ctx_; }
  asio::any_io_executor executor() { return ctx_->get_executor(); }

  // Aborts every task spawned on the loop and lets them unwind while it still runs (`end_tasks`),
  // then stops the loop and joins its threads. True when every task ended within `limit`: only
  // then may the loop be destroyed safely.
  bool shutdown(std::chrono::steady_clock::duration limit = DEFAULT_END_LIMIT);

  static constexpr std::chrono::steady_clock::duration DEFAULT_END_LIMIT = std::chrono::seconds(5);

 private:
  void stop();

  // Behind a pointer so that a loop whose tasks never ended can be left undestroyed.
  std::unique_ptr<asio::io_context> ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  bool tasks_ended_ = true;
};

namespace detail {
// Which runtime's loop the calling thread runs, and whether it runs that loop alone.
struct loop_thread {
  asio::io_context* loop = nullptr;
  bool alone = false;
};
extern thread_local loop_thread this_thread_loop;

struct wake_pipe {
  int read_fd = -1, write_fd = -1;
  boost::system::error_code error_code;
  explicit operator bool() const { return read_fd >= 0; }
};
wake_pipe make_wake_pipe();
void signal_wake_pipe(int write_fd);
}  // namespace detail

// The process-wide pool for blocking work (file system, curl).
asio::thread_pool& blocking_pool();

// Waits until every job handed to the blocking pool before the call has finished (the file
// removals that unwinding tasks hand it, say), or `limit` has elapsed; true when all have.
bool drain_blocking_pool(std::chrono::steady_clock::duration limit);

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
//
// The pool thread never touches the caller's context: it stores the result and writes one
// byte to a pipe that the caller awaits. So a context destroyed right after the caller
// resumes (a test's runtime) is never used after it is gone, and an aborted caller leaves
// the pool thread writing only to its own end of the pipe.
//
// The pipe only wakes the caller; the result itself is handed over by `done` (released after
// the result is stored, acquired before it is read), so the hand-over is ordered by the
// memory model and not by the kernel, which a race detector cannot see through.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking([fn = std::move(fn)]() mutable {
      fn();
      return true;
    });
  } else {
    struct state {
      std::optional<R> value;
      std::exception_ptr error;
      std::atomic<bool> done{false};
    };
    auto st = std::make_shared<state>();
    auto pipe = detail::make_wake_pipe();
    if (!pipe) throw boost::system::system_error(pipe.error_code, "run_blocking");
    asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, pipe.read_fd);
    asio::post(blocking_pool(), [st, fd = pipe.write_fd, fn = std::move(fn)]() mutable {
      try {
        st->value.emplace(fn());
      } catch (...) {
        st->error = std::current_exception();
      }
      st->done.store(true, std::memory_order_release);
      detail::signal_wake_pipe(fd);  // closes it
    });
    // The byte is never read, so once written the pipe stays readable: a wait that ends
    // without `done` observed simply waits (and ends) again.
    do {
      co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
    } while (!st->done.load(std::memory_order_acquire));
    // Taken out of the shared state: the pool thread may drop that state last, and the exception
    // must then be this side's alone (its count lives in the uninstrumented C++ runtime, where a
    // race detector cannot see it hand over).
    if (st->error) std::rethrow_exception(std::exchange(st->error, nullptr));
    co_return std::move(*st->value);
  }
}

}  // namespace zavrik_agent::core
