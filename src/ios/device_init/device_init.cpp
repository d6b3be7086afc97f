#include "ios/device_init/device_init.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/device_init/go_ios_error.hpp"
#include "ios/device_init/log_target.hpp"

namespace zavrik_agent::ios::device_init {
namespace {

spdlog::logger& log() { return core::logger(device_init::LOG_TARGET); }

std::string not_found(const std::string& start_error) { return "go-ios ('ios') non trovato: " + start_error; }

// One go-ios step: success, or the failure text, with `failed_prefix` before go-ios's message.
awaitable<core::outcome<void>> go_ios_step(tool_runner& tools, std::vector<std::string> args,
                                           const char* failed_prefix) {
  auto ran = co_await tools.run("ios", std::move(args));
  if (!ran) co_return core::fail(not_found(ran.error()));
  if (!ran->success()) co_return core::fail(failed_prefix + go_ios_error_message(ran->stderr_text()));
  co_return core::outcome<void>{};
}

}  // namespace

awaitable<core::outcome<void>> initialize_with_go_ios(tool_runner& tools, std::string udid,
                                                      std::optional<wifi_credentials> network,
                                                      init_progress progress) {
  progress("activating", "Configurazione del device in corso...");
  auto activated = co_await go_ios_step(tools, {"activate", "--udid", udid}, "Configurazione del device fallita: ");
  if (!activated) co_return activated;

  progress("preparing", "Configurazione automatica in corso (lingua, Wi-Fi, Apple ID, ecc.)...");
  auto prepared =
      co_await go_ios_step(tools, {"prepare", "--skip-all", "--udid", udid}, "Configurazione automatica fallita: ");
  if (!prepared) co_return prepared;

  if (network) {
    // go-ios takes the password only as an argument; it goes into no log line.
    auto joined = co_await tools.run("ios", {"wifi", "--ssid", network->ssid, "--password", network->password,
                                             "--udid", udid});
    if (!joined) {
      log().debug("go-ios ('ios') non trovato per il join WiFi ({}): {}", core::log_safe(udid), joined.error());
    } else if (!joined->success()) {
      log().debug("ios wifi fallito per {} (non bloccante): {}", core::log_safe(udid),
                  core::log_safe(go_ios_error_message(joined->stderr_text())));
    } else {
      log().debug("ios wifi ok per {}", core::log_safe(udid));
    }
  }
  co_return core::outcome<void>{};
}

awaitable<core::outcome<void>> erase_with_go_ios(tool_runner& tools, std::string udid) {
  co_return co_await go_ios_step(tools, {"erase", "--force", "--udid", udid}, "Reset fallito: ");
}

}  // namespace zavrik_agent::ios::device_init
