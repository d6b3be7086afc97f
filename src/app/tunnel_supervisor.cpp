#include "app/tunnel_supervisor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/log_target.hpp"
#include "core/env.hpp"
#include "core/folders.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace zavrik_agent {
namespace {

// The wait the operator is told about; tests shorten the real one but not the text.
constexpr int restart_delay_seconds = 2;

std::string optional_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// The folder to start the tunnel in, made if missing; none when it cannot be made. Checked at
// every start: a folder removed meanwhile would otherwise fail the start as a missing go-ios.
std::optional<std::filesystem::path> tunnel_folder() {
  // Not core::home_folder(): with HOME unset or empty the tunnel runs in the agent's own
  // folder, not under ".".
  auto home = core::env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  auto folder = core::support_folder(*home);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace

awaitable<void> tunnel_supervisor(ios::tool_runner& tools, std::chrono::steady_clock::duration restart_delay) {
  auto& log = core::logger(zavrik_agent::LOG_TARGET);
  while (true) {
    core::run_options options{.discard_output = true, .end_with_agent = true};
    options.working_dir = co_await core::run_blocking(tunnel_folder);
    auto run = co_await tools.run("ios", {"tunnel", "start", "--userspace"}, options);
    if (!run) {
      log.warn("go-ios non trovato (npm install -g go-ios): {} — batteria avanzata non disponibile", run.error());
      co_return;
    }
    log.warn("go-ios tunnel uscito (codice {}) — riavvio tra {}s...", optional_code_text(run->code()),
             restart_delay_seconds);
    co_await core::sleep_for(restart_delay);
  }
}

}  // namespace zavrik_agent
