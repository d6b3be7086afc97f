#include "ios/lockdown/macos/devmode.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/cancel.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "ios/lockdown/macos/wrappers.hpp"

namespace zavrik_agent::ios::lockdown::macos {
namespace {

spdlog::logger& log() { return core::logger("zavrik_agent::ios::lockdown::macos"); }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
  core::rethrow_if_cancelled(ec);
}

}  // namespace

awaitable<bool> enable_developer_mode(const std::string& udid, tool_runner& tools, dev_mode_timing timing) {
  auto enabled = co_await tools.run_for(timing.enable_limit, "idevicedevmodectl", {"-u", udid, "enable"});
  if (!enabled) {
    log().warn("idevicedevmodectl enable {}: timeout (passcode presente o reboot lento?)", udid);
  } else if (!*enabled) {
    log().warn("idevicedevmodectl non trovato: {}", enabled->error());
    co_return false;
  } else {
    const auto& out = enabled->value();
    log().debug("idevicedevmodectl enable {} → status={} stderr={}", udid, out.status_text(),
                core::trim(out.stderr_text()));
  }

  auto state = co_await query_developer_mode(udid, tools);
  if (state == true) co_return true;

  // A false first answer still waits for the polls: the phone may be on its way to a reboot.
  bool reported_off = false;
  for (int poll = 0; poll < DEV_MODE_POLLS && !reported_off; ++poll) {
    co_await sleep_for(timing.poll_interval);
    state = co_await query_developer_mode(udid, tools);
    if (state == true) co_return true;
    reported_off = state == false;
  }
  if (!reported_off) co_return false;

  for (int attempt = 0; attempt < DEV_MODE_CONFIRMS; ++attempt) {
    (void)co_await tools.run("idevicedevmodectl", {"-u", udid, "confirm"});
    if (co_await query_developer_mode(udid, tools) == true) co_return true;
    co_await sleep_for(timing.after_confirm);
  }
  co_return false;
}

}  // namespace zavrik_agent::ios::lockdown::macos
