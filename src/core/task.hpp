#pragma once
// Detached tasks whose exceptions are logged, with abort handles.
//
// A task runs on a strand: a new one of its own, or (spawn_on) one it shares with the tasks
// that use the same I/O object. Aborting it emits a terminal cancellation on that strand; the
// task unwinds at its next await, releasing what it holds by RAII.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>

#include "core/asio.hpp"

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
  friend abort_handle spawn_on(task_strand, awaitable<void>, std::string);
  struct state;
  std::shared_ptr<state> state_;
};

// The executor beneath any strands `ex` is wrapped in: the runtime's own event loop.
loop_executor base_executor(const asio::any_io_executor& ex);

// Starts `task` detached on a new strand of the runtime beneath `ex`, so it runs beside its
// spawner rather than inside the spawner's strand. An exception that escapes it is logged at
// ERROR with `name`; an abort is logged at DEBUG.
abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name);

// The same, on exactly `strand`: for tasks that share an I/O object (a connection's reader
// and writer), which must never run at the same time.
abort_handle spawn_on(task_strand strand, awaitable<void> task, std::string name);

}  // namespace zavrik_agent::core
