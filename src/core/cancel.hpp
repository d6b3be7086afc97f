#pragma once
// Cancellation of a task shows up as different codes depending on the operation
// (timers and sockets give operation_aborted, channels channel_cancelled). This turns
// every form into the one exception that unwinds an aborted task.

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace zavrik_agent::core {

inline bool is_cancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled;
}

inline void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (is_cancellation(ec)) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace zavrik_agent::core
