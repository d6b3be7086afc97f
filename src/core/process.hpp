#pragma once
// Running external programs as child processes, without blocking a worker thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/outcome.hpp"

namespace zavrik_agent::core {

// The outcome of one finished program.
struct ToolOutput {
  int exit_code = 0;                // meaningful when `signal` is none
  std::optional<int> signal;        // set when a signal ended the program
  std::string stdout_bytes;         // everything written to standard output (within the bound)
  std::string stderr_bytes;         // everything written to standard error (within the bound)

  bool success() const { return !signal && exit_code == 0; }
  // The exit code, or none when a signal ended the program.
  std::optional<int> code() const { return signal ? std::nullopt : std::optional<int>(exit_code); }
  // "exit status: 0", or "signal: 9 (SIGKILL)" for a program ended by a signal.
  std::string status_text() const;
  std::string stdout_text() const;  // lossy UTF-8
  std::string stderr_text() const;  // lossy UTF-8
};

struct run_options {
  // When the run is abandoned (its task aborted, or a time bound elapsed), kill the child.
  // Otherwise the child runs on, drained and reaped in the background.
  bool kill_on_abandon = false;
  // Send both output streams to /dev/null and only await the exit.
  bool discard_output = false;
  // Let the child share the agent's standard streams (start-up commands such as kill).
  bool inherit_stdio = false;
  // Give the child the agent's standard input rather than /dev/null; its output stays piped.
  bool inherit_stdin = false;
  // A long-running helper (the go-ios tunnel) that must not outlive the agent: it is sent
  // SIGTERM by `end_children_with_agent` when the agent exits.
  bool end_with_agent = false;
  // The most that is kept of each output stream, or of one line when the output is read line
  // by line. Past it the child is killed and reaped, and the run fails with a text naming the
  // stream (run_program) or reports the stream (run_program_lines).
  std::size_t max_stream_bytes = std::size_t{64} << 20;
  // The folder the child starts in; none keeps the agent's.
  std::optional<std::filesystem::path> working_dir;
};

// The wait status of an ended program, in the form ToolOutput reports it.
struct exit_status {
  int exit_code = 0;          // meaningful when `signal` is none
  std::optional<int> signal;  // set when a signal ended the program
  bool success() const { return !signal && exit_code == 0; }
  // "exit status: 0", or "signal: 9 (SIGKILL)".
  std::string text() const;
  static exit_status from_wait_status(int status);
};

// A long-lived child that shares the agent's standard streams (iproxy). Destroying the handle
// of a child that has not been reaped kills it (SIGKILL) and reaps it in the background.
class running_program {
 public:
  virtual ~running_program() = default;
  virtual int pid() const = 0;
  // SIGKILL; nothing once the child has been reaped.
  virtual void kill() = 0;
  // Waits for the child's exit and reaps it; at once when it was reaped already.
  virtual awaitable<exit_status> wait() = 0;
  // The exit status when the child has ended (reaping it), none while it runs.
  virtual std::optional<exit_status> try_wait() = 0;
};

// Starts `program` with the agent's own standard streams. The failure is the start error's text.
awaitable<outcome<std::unique_ptr<running_program>>> start_program(std::string program,
                                                                    std::vector<std::string> args);

// Sends SIGTERM to every running child started with `end_with_agent`. Called on the way out.
void end_children_with_agent();

// From now on, a run whose caller stops waiting kills its child whatever `kill_on_abandon`
// says. Called as the agent stops, before its tasks are ended, so that no tool outlives it.
void kill_abandoned_children();

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, no shell.
// The failure is the start error's text; a program that ran yields its ToolOutput.
awaitable<outcome<ToolOutput>> run_program(std::string program, std::vector<std::string> args,
                                           run_options options = {});

// The same, bounded by `limit` over start, output and exit together; none when it elapsed.
awaitable<std::optional<outcome<ToolOutput>>> run_program_for(std::chrono::steady_clock::duration limit,
                                                              std::string program,
                                                              std::vector<std::string> args,
                                                              run_options options = {});

enum class output_stream { out, err };
// Gets one line of a running program's output, without its "\n" (nor a "\r" before it).
using line_handler = std::function<void(output_stream, std::string_view line)>;

// How a program read line by line ended, once it had started.
struct run_end {
  exit_status status;  // meaningful when `over_bound` is none
  // The stream that carried a line longer than `max_stream_bytes`. The program was then killed
  // and reaped, and that line was not handed over.
  std::optional<output_stream> over_bound;
  bool success() const { return !over_bound && status.success(); }
};

// Starts `program` with both output streams read line by line while it runs, through 8 KiB
// buffers: `on_line` is called on the caller's executor as each line arrives, whichever
// stream has one ready first. The failure is the start error's text, and nothing else: a
// program that started yields its end, once it has ended and both streams are at their end.
awaitable<outcome<run_end>> run_program_lines(std::string program, std::vector<std::string> args,
                                              line_handler on_line, run_options options = {});

// Runs a program to its end on the calling thread (start-up, before the runtime serves tasks).
outcome<ToolOutput> run_program_sync(std::string program, std::vector<std::string> args,
                                     run_options options = {});

}  // namespace zavrik_agent::core
