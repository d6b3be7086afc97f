#pragma once
// Bounds on every wait of the SysCfg query. usbmuxd and the phone are peers outside the agent:
// one that takes a request and never answers, or stops in the middle of a reply or of the TLS
// handshake, must cost a bounded time, after which the query fails like any other.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include "core/asio.hpp"
#include "core/cancel.hpp"

namespace zavrik_agent::ios::syscfg {

// Each connect, read and write on usbmuxd and the phone, and the TLS handshake.
inline constexpr std::chrono::milliseconds SYSCFG_STEP_LIMIT{10000};
// The whole query, from the pairing record to the SysCfg reply.
inline constexpr std::chrono::milliseconds SYSCFG_QUERY_LIMIT{30000};

struct syscfg_bounds {
  std::chrono::milliseconds step = SYSCFG_STEP_LIMIT;
  std::chrono::milliseconds whole = SYSCFG_QUERY_LIMIT;
};

// "10 s", or "250 ms" for a bound that is not whole seconds.
std::string bound_text(std::chrono::milliseconds limit);

// The "{}" of a step's error text: "timed out after 10 s" for a bound that elapsed, else the
// error's own description.
std::string io_error_text(const boost::system::error_code& ec, std::chrono::milliseconds limit);

// Runs one socket operation (awaited with as_tuple, so its first result is the error code);
// when `limit` elapses first the operation is cancelled and its error is timed_out. An abort
// of the caller stays an abort.
template <class... T>
awaitable<std::tuple<boost::system::error_code, T...>> within_bound(
    std::chrono::milliseconds limit, awaitable<std::tuple<boost::system::error_code, T...>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (std::move(op) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  auto [ec] = std::get<1>(got);
  core::rethrow_if_cancelled(ec);
  co_return std::tuple<boost::system::error_code, T...>{asio::error::timed_out, T{}...};
}

}  // namespace zavrik_agent::ios::syscfg
