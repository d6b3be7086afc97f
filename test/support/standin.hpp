#pragma once
// The stand-in device tools (test/fixtures/standin/standin.py) for unit tests.
//
// A standin_env installs every stand-in into a fresh folder, writes the
// scenario, and points the process at them: ZAVRIK_STANDIN_SCENARIO,
// ZAVRIK_STANDIN_LOG, and the folder first on PATH. The destructor puts the
// three variables back as they were and removes the folder. The environment
// is process-wide: create it before the code under test starts threads, and
// keep one standin_env alive at a time (nested ones restore in LIFO order).
//
//   standin_env env({{"rules", {standin_rule("ideviceinfo", {"-u", "*"},
//                                            {{"stdout", "DeviceName: Anna\n"}})}}});
//   ... run the code under test ...
//   EXPECT_EQ(env.argv_of("ideviceinfo").at(0), (std::vector<std::string>{"-u", "X"}));
//
// The scenario format is documented at the top of standin.py.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace zavrik_agent::test_support {

struct standin_options {
  std::vector<std::string> only;    // install just these tools (empty: all)
  std::vector<std::string> except;  // never install these
  // PATH becomes the stand-in folder alone, so that a tool the scenario lists
  // as "absent" is truly missing although Debian ships the real one in /usr/bin.
  bool only_standins_on_path = false;
};

class standin_env {
 public:
  // Throws std::runtime_error when the scenario is invalid or installing fails;
  // the text carries the stand-in's own message.
  explicit standin_env(const nlohmann::json& scenario, standin_options options = {});
  ~standin_env();
  standin_env(const standin_env&) = delete;
  standin_env& operator=(const standin_env&) = delete;

  // Switches to another scenario: counters and flags start over, and the
  // tools folder follows its "absent" list. The call log is kept.
  void set_scenario(const nlohmann::json& scenario);

  const std::filesystem::path& tools_dir() const { return tools_dir_; }
  std::filesystem::path scenario_path() const { return root_ / "scenario.json"; }
  std::filesystem::path log_path() const { return root_ / "calls.jsonl"; }

  // Every logged call, oldest first: {"tool", "argv", "time", "rule"}.
  std::vector<nlohmann::json> calls() const;
  // The argv lists of one tool's calls, oldest first.
  std::vector<std::vector<std::string>> argv_of(std::string_view tool) const;
  void clear_calls() const;

  // test/fixtures/standin/standin.py
  static std::filesystem::path script();

 private:
  void install() const;

  temp_dir root_;
  std::filesystem::path tools_dir_;
  standin_options options_;
  struct saved_var {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<saved_var> saved_;
};

// One rule: the tool, its argv patterns ("*" one argument, "**" any run) and
// the response fields, e.g. {{"stdout", "..."}, {"exit", 1}}.
nlohmann::json standin_rule(std::string_view tool, std::vector<nlohmann::json> argv,
                            nlohmann::json response = nlohmann::json::object());

}  // namespace zavrik_agent::test_support
