/*
 * Prepares the host for talking to phones and pairs them. The two install functions refuse when
 * the application has its own tools folder, since a tool missing from there means a broken
 * install. Otherwise they run brew through the host command runner and turn a start failure or a
 * failed exit into a message. Pairing runs idevicepair once and classifies its joined, lower-cased
 * output by keywords.
 */
#include "ios/setup/setup.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "ios/setup/log_target.hpp"
#include "ios/tools.hpp"

namespace zavrik_agent::ios::setup {
namespace {

spdlog::logger& log() { return core::logger(setup::LOG_TARGET); }

// Runs `brew install <package>` and turns its failures into the texts the dashboard shows.
awaitable<core::outcome<void>> brew_install(tool_runner& brew, const std::string& package) {
  auto ran = co_await brew.run("brew", {"install", package});
  // No result means brew could not be run at all; a run that started but failed reports brew's
  // trimmed stderr instead.
  if (!ran) co_return core::fail("brew install fallito: " + ran.error());
  if (!ran->success()) {
    co_return core::fail("brew install " + package + ": " + std::string(core::trim(ran->stderr_text())));
  }
  co_return core::outcome<void>{};
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

awaitable<bool> tool_responds(tool_runner& tools, std::string name) {
  core::run_options options;
  options.discard_output = true;
  auto ran = co_await tools.run(std::move(name), {"--version"}, options);
  co_return ran && ran->success();
}

awaitable<core::outcome<void>> ensure_libimobiledevice(setup_env env) {
  if (env.tools_dir_present) {
    co_return core::fail("libimobiledevice mancante dal bundle dell'agent — reinstalla l'app Zavrik Agent.");
  }
  // brew is probed with --version first, so a host without Homebrew gets a manual-install hint
  // instead of a start error.
  if (!co_await tool_responds(env.host_commands, "brew")) {
    co_return core::fail("Homebrew non trovato — installa manualmente: brew install libimobiledevice");
  }
  log().info("Installazione libimobiledevice via Homebrew (operazione una-tantum)...");
  auto installed = co_await brew_install(env.host_commands, "libimobiledevice");
  if (!installed) co_return installed;
  log().info("libimobiledevice installato con successo");
  co_return core::outcome<void>{};
}

awaitable<core::outcome<void>> ensure_ideviceinstaller(setup_env env) {
  if (env.tools_dir_present) {
    co_return core::fail("ideviceinstaller mancante dal bundle dell'agent — reinstalla l'app Zavrik Agent.");
  }
  // No brew probe comes first here, so a missing brew shows up as the start-failure message from
  // brew_install.
  log().info("Installazione ideviceinstaller via Homebrew (operazione una-tantum)...");
  auto installed = co_await brew_install(env.host_commands, "ideviceinstaller");
  if (!installed) co_return installed;
  log().info("ideviceinstaller installato con successo");
  co_return core::outcome<void>{};
}

PairOutcome classify_pair_output(std::string_view udid, std::string_view stdout_text, std::string_view stderr_text) {
  // Lower-casing both streams with the full Unicode mapping lets one search cover both, whatever
  // their case.
  std::string o = core::to_lower_full(stdout_text) + core::to_lower_full(stderr_text);
  // Order matters: "success" is tested first, so output holding both success and trust words
  // counts as paired, and "already" only refines a success: "SUCCESS: Already paired" gives
  // already_paired.
  if (contains(o, "success")) {
    // "already" alone covers "already paired" too.
    if (contains(o, "already")) return {PairOutcome::kind::already_paired, {}};
    log().info("Device {} accoppiato con successo", core::log_safe(udid));
    return {PairOutcome::kind::paired, {}};
  }
  // Any of these words in output without "success" is reported as trust_required.
  if (contains(o, "trust") || contains(o, "dialog") || contains(o, "accept")) {
    return {PairOutcome::kind::trust_required, {}};
  }
  log().warn("idevicepair output inatteso: {}", core::log_safe(o));
  // The lower-cased, joined text of both streams becomes the error text.
  return PairOutcome::failed(std::move(o));
}

awaitable<PairOutcome> pair_with_idevicepair(tool_runner& tools, std::string udid) {
  std::vector<std::string> args;
  // A phone seen only in the USB registry has no UDID idevicepair would know.
  if (udid.starts_with("ioreg:")) {
    args = {"pair"};
  } else {
    args = {"-u", udid, "pair"};
  }
  auto ran = co_await tools.run("idevicepair", std::move(args));
  if (!ran) {
    log().warn("idevicepair non disponibile: {}", ran.error());
    co_return PairOutcome::failed("idevicepair non trovato: " + ran.error());
  }
  // `udid`, possibly in its ioreg: form, is passed on only for the success log line.
  co_return classify_pair_output(udid, ran->stdout_text(), ran->stderr_text());
}

}  // namespace zavrik_agent::ios::setup
