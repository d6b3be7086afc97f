/*
 * Asks a phone single yes/no questions through external tools. One question is whether the
 * companion app is installed, answered by searching ideviceinstaller's listing for its bundle
 * identifier. The other is whether Developer Mode is on, taken from the JSON that go-ios's devmode
 * command prints. Each call starts its own tool run and keeps no state, and the optional result
 * lets callers tell "no" from "unknown".
 */
#include "ios/lockdown/macos/wrappers.hpp"

#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/log_target.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

spdlog::logger& log() { return core::logger(macos::LOG_TARGET); }

}  // namespace

awaitable<std::optional<bool>> ideviceinstaller_lists_companion(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinstaller", {"-u", udid, "list", "-b", std::string(COMPANION_BUNDLE_ID)});
  if (!run) {
    log().debug("ideviceinstaller non disponibile: {}", run.error());
    co_return std::nullopt;
  }
  if (!run->success()) {
    log().debug("ideviceinstaller list fallito per {} (servizio non disponibile?): {}", core::log_safe(udid),
                core::log_safe(core::trim(run->stderr_text())));
    co_return std::nullopt;
  }
  // The listing names the bundle only when the app is installed.
  co_return run->stdout_text().find(COMPANION_BUNDLE_ID) != std::string::npos;
}

// Forwards unchanged to the ideviceinstaller query, so both give the same answer.
awaitable<std::optional<bool>> is_companion_installed(const std::string& udid, tool_runner& tools) {
  co_return co_await ideviceinstaller_lists_companion(udid, tools);
}

awaitable<std::optional<bool>> query_developer_mode(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("ios", {"devmode", "get", "--udid", udid});
  if (!run) {
    log().debug("go-ios (comando 'ios') non trovato: {}", run.error());
    co_return std::nullopt;
  }
  if (!run->success()) {
    log().debug("ios devmode get fallito per {}: {}", core::log_safe(udid),
                core::log_safe(core::trim(run->stderr_text())));
    co_return std::nullopt;
  }
  // The whole output must be the one object; a log line before it makes it unusable.
  auto value = core::parse_json(run->stdout_bytes);
  if (!value || !value->is_object()) co_return std::nullopt;
  auto it = value->find("DeveloperModeEnabled");
  // A missing key or a non-boolean value, such as the string "true", gives none rather than false.
  if (it == value->end() || !it->is_boolean()) co_return std::nullopt;
  co_return it->get<bool>();
}

}  // namespace zavrik_agent::ios::lockdown::macos
