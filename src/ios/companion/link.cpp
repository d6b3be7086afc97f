#include "ios/companion/link.hpp"

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/logging.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "ios/companion/log_target.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ios/lockdown/macos/wrappers.hpp"

namespace zavrik_agent::ios::companion {
namespace {

spdlog::logger& log() { return core::logger(companion::LOG_TARGET); }

// Takes the child out of its lock and ends it, waiting for its exit; failures are ignored.
awaitable<void> end_iproxy(core::async_mutex<std::unique_ptr<core::running_program>>& iproxy) {
  auto held = co_await iproxy.lock();
  auto child = std::move(*held);
  if (!child) co_return;
  child->kill();
  (void)co_await child->wait();
}

// Launches the app; a non-zero exit that names neither developer mode nor a missing app is
// taken for an app that runs already.
awaitable<core::outcome<void>> launch_app(const std::string& udid, tool_runner& tools) {
  // A launch that hangs must not outlive the opening: the phone's clean-up aborts it.
  auto run = co_await tools.run("ios", {"launch", std::string(lockdown::macos::COMPANION_BUNDLE_ID), "--udid", udid},
                                core::run_options{.kill_on_abandon = true});
  if (!run) co_return core::fail("go-ios ('ios') non trovato — dovrebbe essere nel bundle dell'agent");
  if (run->success()) {
    log().info("Companion app launched on {}", core::log_safe(udid));
    co_return core::outcome<void>{};
  }
  std::string text = core::to_lower_full(run->stderr_text() + "\n" + run->stdout_text());
  if (text.find("developer mode") != std::string::npos) {
    co_return core::fail(std::string(lockdown::macos::DEV_MODE_OFF_TEXT));
  }
  if (text.find("not installed") != std::string::npos || text.find("could not find") != std::string::npos ||
      text.find("not present") != std::string::npos) {
    co_return core::fail("Zavrik non è installata su questo device. Installala, poi ricollega il cavo USB.");
  }
  log().warn("ios launch companion non-zero exit (app may already be running): {}", core::log_safe(core::trim(text)));
  co_return core::outcome<void>{};
}

}  // namespace

awaitable<core::outcome<std::uint64_t>> companion_connect(const std::string& udid, link_slot slot,
                                                          tool_runner& tools, connect_timing timing) {
  // A slot made after the last port was handed out has nothing to forward to.
  if (!slot.local_port) co_return core::fail("nessuna porta locale libera per il companion");
  const std::uint16_t port = *slot.local_port;
  if (slot.phone_gone()) co_return core::fail(std::string(PHONE_GONE_TEXT));

  co_await end_iproxy(slot.iproxy);

  auto launched = co_await launch_app(udid, tools);
  if (!launched) co_return launched.take_failure();
  co_await core::sleep_for(timing.after_launch);

  auto started = co_await tools.start("iproxy", {std::to_string(port), std::to_string(COMPANION_PORT), "--udid", udid});
  if (!started) co_return core::fail("iproxy not found — ensure libimobiledevice is installed");
  std::unique_ptr<core::running_program> child = std::move(*started);
  co_await core::sleep_for(timing.after_iproxy);
  // An iproxy that ended already (its port taken by another program, say) forwards nothing:
  // whatever listens on the port must not get the app's messages.
  if (auto status = child->try_wait()) {
    co_return core::fail(fmt::format("iproxy exited before the companion connection: {}", status->text()));
  }
  {
    auto held = co_await slot.iproxy.lock();
    if (slot.phone_gone()) {
      child->kill();
      (void)co_await child->wait();
      co_return core::fail(std::string(PHONE_GONE_TEXT));
    }
    *held = std::move(child);
  }

  const std::string address = fmt::format("127.0.0.1:{}", port);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::socket> connected;
  for (int attempt = 1;; ++attempt) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(use_awaitable));
    core::rethrow_if_cancelled(ec);
    if (!ec) {
      connected.emplace(std::move(socket));
      break;
    }
    if (attempt == CONNECT_ATTEMPTS) {
      co_await end_iproxy(slot.iproxy);
      co_return core::fail(fmt::format("Cannot connect to companion after {} attempts: {}", CONNECT_ATTEMPTS,
                                       os_error_text(ec)));
    }
    log().debug("Companion connect attempt {} failed: {}, retrying…", attempt, os_error_text(ec));
    co_await core::sleep_for(timing.between_attempts);
  }
  log().info("Companion connected on {}", address);

  {
    auto client = CompanionClient::over(std::move(*connected));
    auto held = co_await slot.companion.lock();
    // Checked under the lock the clean-up takes the link with, after raising the epoch: a
    // link stored before that is taken by it, and none is stored after. An unstored client
    // closes as it goes out of scope.
    if (!slot.phone_gone()) *held = std::move(client);
  }
  if (slot.phone_gone()) {
    co_await end_iproxy(slot.iproxy);
    co_return core::fail(std::string(PHONE_GONE_TEXT));
  }
  auto generation = co_await slot.generation.lock();
  co_return ++*generation;
}

}  // namespace zavrik_agent::ios::companion
