#pragma once
// Cancellation of a task shows up as different codes depending on the operation
// (timers and sockets give operation_aborted, channels channel_cancelled). This turns
// every form into the one exception that unwinds an aborted task.

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace zavrik_agent::core {

inline bool is_cancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled;
}

inline void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (is_cancellation(ec)) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Whether an escaped exception is a cancellation. An abort that reaches both sides of an
// `||` or `&&` comes out as asio::multiple_exceptions holding the first side's exception
// (and groups nest when the operators do): a group whose first member is a cancellation
// is one, since an abort cancels every side alike.
inline bool is_cancellation(std::exception_ptr e) {
  // Nesting follows the code's own operators, but the walk stays bounded all the same.
  for (int depth = 0; e && depth < 16; ++depth) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      return is_cancellation(err.code());
    } catch (const boost::asio::multiple_exceptions& group) {
      e = group.first_exception();
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace zavrik_agent::core
