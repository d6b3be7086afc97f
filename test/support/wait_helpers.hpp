#pragma once
// Bounded waits for the asynchronous tests, so that a fault fails a test instead of
// hanging it.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/asio.hpp"
#include "core/task.hpp"

// ASSERT_* leaves with `return`, which a coroutine cannot; these record the failure and co_return.
#define CO_ASSERT_TRUE(cond)                                  \
  if (!(cond)) {                                              \
    ADD_FAILURE() << "Assertion failed: " #cond;              \
    co_return;                                                \
  } else                                                      \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace zavrik_agent::core::test_wait {

using namespace std::chrono_literals;

using core::sleep_for;

// The operation's result, or none when `limit` elapsed first (the operation is then cancelled).
template <class T>
awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Whether the operation finished before `limit`.
inline awaitable<bool> finishes_within(std::chrono::steady_clock::duration limit, awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(use_awaitable));
  co_return r.index() == 0;
}

// Polls `condition` until it holds or `limit` elapses.
inline awaitable<bool> eventually(std::function<bool()> condition,
                                  std::chrono::steady_clock::duration limit = 2s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

}  // namespace zavrik_agent::core::test_wait
