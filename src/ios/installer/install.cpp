#include "ios/installer/install.hpp"

#include <chrono>
#include <vector>

#include "core/text.hpp"
#include "ios/installer/progress.hpp"

namespace zavrik_agent::ios::installer {
namespace {

// "64 MiB", or "100 byte" for a bound that is not whole mebibytes.
std::string bound_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " byte";
}

}  // namespace

awaitable<install_run> run_ideviceinstaller(std::string udid, std::string ipa_path,
                                            std::function<void(float)> on_progress, tool_runner& tools) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  auto on_line = [&](core::output_stream which, std::string_view line) {
    if (!core::is_valid_utf8(line)) return;
    if (which == core::output_stream::out) {
      if (auto fraction = install_progress_fraction(line)) on_progress(*fraction);
    }
    lines.emplace_back(line);
  };
  core::run_options options;
  options.inherit_stdin = true;
  options.kill_on_abandon = true;  // the tool belongs to the install
  auto ran = co_await tools.run_lines("ideviceinstaller", {"-u", udid, "-i", ipa_path}, on_line, options);

  install_run run;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) run.logs += '\n';
    run.logs += lines[i];
  }
  if (!ran) {
    run.failure = "impossibile avviare ideviceinstaller: " + ran.error();
  } else if (ran->over_bound) {
    // The tool ran, and was ended for a line no install prints.
    run.failure = std::string("ideviceinstaller: una riga ") +
                  (*ran->over_bound == core::output_stream::out ? "dello standard output" : "dello standard error") +
                  " supera il limite di " + bound_text(options.max_stream_bytes);
  } else if (!ran->status.success()) {
    run.failure = "ideviceinstaller uscito con " + ran->status.text() + ": " + run.logs;
  } else {
    on_progress(1.0f);
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  run.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return run;
}

}  // namespace zavrik_agent::ios::installer
