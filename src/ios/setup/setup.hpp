#pragma once
// Getting the host ready for phones: the libimobiledevice tools installed with Homebrew when
// the application brings none of its own, and pairing a phone with idevicepair.

#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/outcome.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::setup {

// What the installs depend on, so tests can swap each.
struct setup_env {
  tool_runner& host_commands;  // the host's own commands (brew), from PATH only
  bool tools_dir_present;  // the application brings its own tools folder
};

// True exactly when `name --version` started and exited with success. Output is discarded.
awaitable<bool> tool_responds(tool_runner& tools, std::string name);

// Installs libimobiledevice with Homebrew (after checking that brew runs); fails at once when
// the application has a tools folder, which should have held it.
awaitable<core::outcome<void>> ensure_libimobiledevice(setup_env env);
// The same for ideviceinstaller, without the Homebrew check.
awaitable<core::outcome<void>> ensure_ideviceinstaller(setup_env env);

// What one idevicepair run said.
struct PairOutcome {
  enum class kind { paired, already_paired, trust_required, error };
  kind result = kind::error;
  std::string error;  // the failure's text, for kind::error

  static PairOutcome failed(std::string text) { return {kind::error, std::move(text)}; }
};

// Classifies idevicepair's output, both streams decoded, lower-cased and joined (output
// first). Logs the success line and the unexpected output as a pairing run does.
PairOutcome classify_pair_output(std::string_view udid, std::string_view stdout_text, std::string_view stderr_text);

// One idevicepair run for `udid` ("ioreg:" phones get the bare "pair"); its exit status is
// not looked at, only its words.
awaitable<PairOutcome> pair_with_idevicepair(tool_runner& tools, std::string udid);

}  // namespace zavrik_agent::ios::setup
