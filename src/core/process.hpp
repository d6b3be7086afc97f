#pragma once
// Running external programs as child processes, without blocking a worker thread.

#include <chrono>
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
  std::string stdout_bytes;         // everything written to standard output
  std::string stderr_bytes;         // everything written to standard error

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
  // A long-running helper (the go-ios tunnel) that must not outlive the agent: it is sent
  // SIGTERM by `end_children_with_agent` when the agent exits.
  bool end_with_agent = false;
};

// Sends SIGTERM to every running child started with `end_with_agent`. Called on the way out.
void end_children_with_agent();

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, no shell.
// The failure is the start error's text; a program that ran yields its ToolOutput.
awaitable<outcome<ToolOutput>> run_program(std::string program, std::vector<std::string> args,
                                           run_options options = {});

// The same, bounded by `limit` over start, output and exit together; none when it elapsed.
awaitable<std::optional<outcome<ToolOutput>>> run_program_for(std::chrono::steady_clock::duration limit,
                                                              std::string program,
                                                              std::vector<std::string> args,
                                                              run_options options = {});

// Runs a program to its end on the calling thread (start-up, before the runtime serves tasks).
outcome<ToolOutput> run_program_sync(std::string program, std::vector<std::string> args,
                                     run_options options = {});

}  // namespace zavrik_agent::core
