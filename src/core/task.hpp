#pragma once
// Detached tasks whose exceptions are logged, with abort handles.
//
// A task runs on a strand of its own, or (spawn_on) on a serial executor it shares with the
// tasks that use the same I/O object. Aborting it emits a terminal cancellation there; the
// task unwinds at its next await, releasing what it holds by RAII.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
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
  friend abort_handle spawn_on(asio::any_io_executor, awaitable<void>, std::string);
  struct state;
  std::shared_ptr<state> state_;
};

// The executor beneath any strands `ex` is wrapped in: the runtime's own event loop.
loop_executor base_executor(const asio::any_io_executor& ex);

// Starts `task` detached on a new strand of the runtime beneath `ex`, so it runs beside its
// spawner rather than inside the spawner's strand. An exception that escapes it is logged at
// ERROR with `name`; an abort is logged at DEBUG.
abort_handle spawn(asio::any_io_executor ex, awaitable<void> task, std::string name);

// An executor that runs one handler at a time, beneath `ex`, for tasks that share an I/O object
// (a connection's reader and writer). Called on a thread that runs its loop alone (the agent's
// runtime), it is that loop's own executor: one thread already runs one handler at a time, and
// the loop's executor is free to copy, where a strand costs two atomic counts on every
// operation of every frame. Anywhere else it is a new strand.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

// The same, on exactly `serial`: a strand or what `serial_executor` gave, shared by tasks that
// use the same I/O object and so must never run at the same time.
abort_handle spawn_on(asio::any_io_executor serial, awaitable<void> task, std::string name);

// Waits `d`. An abort ends the wait with the cancellation exception, never quietly: the caller
// unwinds here rather than going on to its next step.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zavrik_agent::core
