#pragma once
// Runs a coroutine to completion on a runtime of its own, for tests: one event-loop thread as
// in the agent, or more where a test checks that something stays safe across threads.

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <optional>

#include "core/runtime.hpp"

namespace zavrik_agent::test_support {

template <class T>
T run_async(awaitable<T> task, unsigned threads = 1) {
  core::runtime rt(threads);
  std::promise<T> done;
  auto fut = done.get_future();
  // A handler with the exact signature: a generic one gets its body instantiated for the
  // (exception_ptr) probe too, where set_value() does not compile.
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return fut.get();
}

inline void run_async(awaitable<void> task, unsigned threads = 1) {
  core::runtime rt(threads);
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&](std::exception_ptr e) {
    if (e) done.set_exception(e); else done.set_value();
  });
  fut.get();
}

}  // namespace zavrik_agent::test_support
