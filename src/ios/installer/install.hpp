#pragma once
// The app install's tool run: ideviceinstaller on a package, its progress handed over while
// it runs, its output kept as the install's log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::installer {

struct install_run {
  std::optional<std::string> failure;  // none when the tool ran and succeeded
  std::string logs;                    // its output lines, "\n" between them
  std::uint64_t duration_ms = 0;       // the tool run, start to exit
};

// Runs ideviceinstaller "-u" UDID "-i" PATH. Each standard-output line with a progress
// percentage gives `on_progress` its fraction at once, and a success gives it 1.0 at the
// end. Lines of both streams (UTF-8 ones) make the log, in the order read. Failures:
// "impossibile avviare ideviceinstaller: {}" when it could not start, "ideviceinstaller uscito
// con {status}: {logs}", and "ideviceinstaller: una riga dello standard output supera il limite
// di 64 MiB" (or standard error) when one line of its output was longer than that, which ends
// the tool. Aborted, it ends the tool.
awaitable<install_run> run_ideviceinstaller(std::string udid, std::string ipa_path,
                                            std::function<void(float)> on_progress,
                                            tool_runner& tools);

}  // namespace zavrik_agent::ios::installer
