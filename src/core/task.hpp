#pragma once
// Detached tasks whose exceptions are logged, with abort handles.
//
// A task runs on a strand of its own. Aborting it emits a terminal cancellation on that
// strand; the task unwinds at its next await, releasing what it holds by RAII.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>

#include "core/asio.hpp"

namespace zavrik_agent::core {

class abort_handle {
 public:
  abort_handle() = default;
  // Asks the task to stop at its next await. Safe from any thread, and after the task ended.
  void abort() const;
  bool finished() const;

 private:
  friend abort_handle spawn(asio::any_io_executor, awaitable<void>, std::string);
  struct state;
  std::shared_ptr<state> state_;
};

// Starts `task` detached on a new strand of `ex`. An exception that escapes it is logged at
// ERROR with `name`; an abort is logged at DEBUG.
abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name);

}  // namespace zavrik_agent::core
