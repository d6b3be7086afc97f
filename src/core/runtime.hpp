#pragma once
// The process's asynchronous runtime: a multi-threaded I/O context for every task,
// and a separate pool for blocking file work.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/asio.hpp"

namespace zavrik_agent::core {

class runtime {
 public:
  // `threads` 0 means one worker per processor core.
  explicit runtime(unsigned threads = 0);
  ~runtime();
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  // Stops the workers and joins them.
  void stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// The process-wide pool for blocking work (file system, curl).
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
//
// The caller's context is kept busy by a tracked executor that travels with the result and
// is dropped on the caller's own thread: the pool thread touches that context only through
// untracked copies, so a context destroyed right after the caller resumes (a test's runtime)
// is never used after it is gone.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking([fn = std::move(fn)]() mutable {
      fn();
      return true;
    });
  } else {
    auto caller = co_await asio::this_coro::executor;
    auto initiate = [caller](auto handler, F fn) {
      asio::any_io_executor work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
      asio::post(blocking_pool(), [caller, work = std::move(work), handler = std::move(handler),
                                   fn = std::move(fn)]() mutable {
        std::exception_ptr error;
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(caller, [work = std::move(work), handler = std::move(handler), error,
                            value = std::move(value)]() mutable { std::move(handler)(error, std::move(value)); });
      });
    };
    auto value = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

}  // namespace zavrik_agent::core
