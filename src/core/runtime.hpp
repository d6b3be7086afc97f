#pragma once
// The process's asynchronous runtime: a multi-threaded I/O context for every task,
// and a separate pool for blocking file work.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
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
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); },
      use_awaitable);
}

}  // namespace zavrik_agent::core
