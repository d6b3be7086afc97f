#pragma once
// The seam through which device-side code runs external tools.
//
// Code that polls, retries or keeps a child alive takes a `tool_runner&`, so a test can hand it
// a fake that answers each command line from a table and records it, with no process and no
// PATH. Tools are named as the device code knows them ("ios", "iproxy", "idevicepair"); the
// real runner resolves the name with `locate_tool` at each run.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace zavrik_agent::ios {

using core::exit_status;
using core::run_end;
using core::running_program;
using core::ToolOutput;

class tool_runner {
 public:
  virtual ~tool_runner() = default;

  // Runs a tool to its end with output captured and no time limit. The failure is the start
  // error's text; a tool that ran, whatever its status, yields its ToolOutput.
  virtual awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                                   core::run_options options = {}) = 0;

  // The same, bounded by `limit`; none when it elapsed. `options.kill_on_abandon` says whether
  // the tool is then ended or left running.
  virtual awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                                      std::string tool,
                                                                      std::vector<std::string> args,
                                                                      core::run_options options = {}) = 0;

  // Runs a tool to its end with its output handed over line by line (core::run_program_lines):
  // the failure is the start error's text, and a line past `options.max_stream_bytes` ends the
  // run with that line's stream. This default runs the tool to its end and then hands over its
  // standard output's lines, then its standard error's, under the same bound: enough for a
  // fake; the real runner streams them.
  virtual awaitable<core::outcome<run_end>> run_lines(std::string tool, std::vector<std::string> args,
                                                      core::line_handler on_line, core::run_options options = {});

  // Starts a long-lived tool that shares the agent's standard streams. Dropping the handle
  // kills it.
  virtual awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                           std::vector<std::string> args) = 0;

  // The runner for the host's own commands (ioreg, networksetup, security, brew), which are
  // never taken from the tools directory. It is the one way to them: the device listing and the
  // dashboard's services (`agent_services::host_commands`) both take it from the device tools'
  // runner. This default is the runner itself, right for a runner that never uses that
  // directory; a fake answers them from its own table unless told to hand them to another.
  virtual tool_runner& host_commands() { return *this; }
};

// The real runner: child processes, tools found by `locate_tool`. One per process, stateless.
// Its `host_commands()` is `path_tool_runner()`.
tool_runner& process_tool_runner();

// The real runner for the host's own commands (ioreg, networksetup, security, brew): always the
// bare name, found on PATH, never a copy in the tools directory.
tool_runner& path_tool_runner();

}  // namespace zavrik_agent::ios
