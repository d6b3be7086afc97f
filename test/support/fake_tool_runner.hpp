#pragma once
// A tool runner that answers each command line from a table, for unit tests of device code.
//
//   fake_tool_runner tools;
//   tools.on("ios", {"devmode", "get", "--udid", "*"}, {answer::out(R"({"DeveloperModeEnabled":true})")});
//   tools.on("idevicedevmodectl", {"-u", "U", "enable"}, {answer::held()});   // never ends by itself
//   ... run the code under test with `tools` ...
//   EXPECT_EQ(tools.calls_of("idevicedevmodectl").size(), 1u);
//
// Rules are tried in the order given; "*" matches any one argument, and "**" as the last
// pattern any remaining ones, none included. A rule answers with its responses in turn and
// repeats the last one. A command line no rule matches fails to start with "fake: no answer
// for …", so a missing rule shows in the code's own failure path.
//
// The fake is also its own `host_commands()`, so one table answers ioreg as well, unless
// `answer_host_commands_with` names another fake for them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ios/tool_runner.hpp"

namespace zavrik_agent::test_support {

using core::exit_status;
using core::running_program;
using core::ToolOutput;

struct answer {
  std::optional<std::string> start_error;  // the run fails to start with this text
  ToolOutput output;                       // what a finished run yields (exit code, streams)
  bool hold = false;                       // the run ends only when released or abandoned
  bool exits_at_once = false;              // start(): the child has already ended with `output`'s status
  std::chrono::milliseconds delay{0};      // waited before answering
  // Called with the arguments when the call is made, before any delay or hold: what the tool
  // leaves behind, such as the files it writes.
  std::function<void(const std::vector<std::string>& args)> effect;
  // Awaited after the effect, before any delay or hold: a test's own gate, which lets what the
  // effect set off run its course before the call answers. Aborting the caller ends it.
  std::function<awaitable<void>()> pause;

  static answer out(std::string stdout_text, int exit_code = 0, std::string stderr_text = "");
  static answer err(std::string stderr_text, int exit_code = 1);
  static answer missing(std::string text = "No such file or directory");
  static answer held();
  static answer exited(int exit_code);  // for start()
  answer after(std::chrono::milliseconds d) const;
  // The same output, but the run ends by `signal` (exit code -1, as a real child reports it).
  answer killed_by(int signal) const;
  answer with_effect(std::function<void(const std::vector<std::string>& args)> f) const;
  answer then_pause(std::function<awaitable<void>()> f) const;
};

// What a test can observe of one run (run or run_for). A run its caller stopped waiting for (a
// bound elapsed, the task was aborted) is abandoned: as with real children, it is then killed
// when the run options ask for that, and otherwise goes on until released.
struct fake_run_state {
  std::vector<std::string> argv;
  core::run_options options;                     // as the caller passed them
  std::chrono::steady_clock::time_point started;  // when the call was made
  bool running = true;   // not yet ended (held, or in its delay)
  bool abandoned = false;
  bool killed = false;
};

// What a test can observe of a child started through the fake.
struct fake_child_state {
  std::vector<std::string> argv;
  bool killed = false;
  bool reaped = false;
  bool dropped = false;  // its handle was destroyed
  // How many command lines had been run or started when it was killed and when it was reaped,
  // so a test can tell whether that came before a later call.
  std::size_t calls_when_killed = 0;
  std::size_t calls_when_reaped = 0;
};

// A held run whose caller stopped waiting (its task aborted).
struct abandoned_run {
  std::vector<std::string> argv;
  bool killed;  // the caller asked for kill_on_abandon: the real runner would end the child
};

class fake_tool_runner final : public ios::tool_runner {
 public:
  fake_tool_runner();
  ~fake_tool_runner() override;

  void on(std::string tool, std::vector<std::string> args, std::vector<answer> answers);

  // Every command line run or started, oldest first, as {tool, args...}.
  std::vector<std::vector<std::string>> calls() const;
  // The argument lists of one tool's calls, oldest first.
  std::vector<std::vector<std::string>> calls_of(const std::string& tool) const;
  // Lets every held run end now with its answer's output.
  void release_held();
  // The runs so far (run and run_for), oldest first.
  std::vector<std::shared_ptr<const fake_run_state>> runs() const;
  // The held runs abandoned so far, oldest first.
  std::vector<abandoned_run> abandoned() const;
  // The children started so far, oldest first.
  std::vector<std::shared_ptr<const fake_child_state>> children() const;

  awaitable<core::outcome<ToolOutput>> run(std::string tool, std::vector<std::string> args,
                                           core::run_options options = {}) override;
  awaitable<std::optional<core::outcome<ToolOutput>>> run_for(std::chrono::steady_clock::duration limit,
                                                              std::string tool, std::vector<std::string> args,
                                                              core::run_options options = {}) override;
  awaitable<core::outcome<std::unique_ptr<running_program>>> start(std::string tool,
                                                                   std::vector<std::string> args) override;

  // The host's own commands (ioreg, brew, networksetup, security) go to `host`, which must
  // outlive this fake, and are recorded there.
  void answer_host_commands_with(ios::tool_runner& host) { host_ = &host; }
  ios::tool_runner& host_commands() override { return host_ ? *host_ : *this; }

  struct shared;  // the table, the log and the held runs, shared with running awaits

 private:
  std::shared_ptr<shared> shared_;
  ios::tool_runner* host_ = nullptr;
};

}  // namespace zavrik_agent::test_support
