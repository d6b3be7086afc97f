// Every default delay, bound and count of the phone-side work against its value. The tests of
// each module run with these shortened, so only this table sees a changed default.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/tunnel_supervisor.hpp"
#include "ios/companion/client.hpp"
#include "ios/companion/exchange.hpp"
#include "ios/companion/link.hpp"
#include "ios/lockdown/macos/devmode.hpp"
#include "ws_server/services.hpp"

namespace zavrik_agent::ws_server {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Every default is checked in one test against a literal, and EXPECT_EQ lets the loops go on after
// a mismatch, so a single run lists every changed default, each labelled by its row name.
TEST(timing_defaults, every_delay_bound_and_count) {
  // A default-constructed timing struct carries the defaults, so these rows read exactly what a
  // caller gets when it passes no timing.
  const ios::lockdown::macos::dev_mode_timing dev_mode;
  const ios::companion::connect_timing connect;
  const ios::companion::exchange_timing exchange;
  // pairing and watcher are references to this same object, so their rows read fields of one
  // default phone_task_timing; the extra names only group the rows.
  const phone_task_timing companion;
  const phone_task_timing& pairing = companion;
  const phone_task_timing& watcher = companion;
  // A reference into companion.wifi, so the wifi rows read the handover delays nested in that same
  // default.
  const wifi_handover_delays& wifi = companion.wifi;
  // Both columns are milliseconds, so a value given in seconds on either side is converted before
  // the compare, e.g. 180s becomes 180000 and 800ms stays 800.
  const struct {
    const char* name;
    milliseconds actual;
    milliseconds expected;
  } delays[] = {
      {"developer mode: enable bound", dev_mode.enable_limit, 180s},
      {"developer mode: between polls", dev_mode.poll_interval, 3s},
      {"developer mode: after a confirm", dev_mode.after_confirm, 2s},
      {"developer mode: confirm bound", dev_mode.confirm_limit, 30s},
      {"link: after the launch", connect.after_launch, 2s},
      {"link: after iproxy", connect.after_iproxy, 800ms},
      {"link: between connects", connect.between_attempts, 600ms},
      {"exchange: grace after a test's timeout", exchange.test_reply_grace, 5s},
      {"exchange: apply_wifi read", exchange.apply_wifi_read, 10s},
      {"exchange: wifi_status read", exchange.wifi_status_read, 5s},
      {"companion tests: enable bound", companion.dev_mode.enable_limit, 180s},
      {"companion tests: between polls", companion.dev_mode.poll_interval, 3s},
      {"companion tests: after a confirm", companion.dev_mode.after_confirm, 2s},
      {"companion tests: confirm bound", companion.dev_mode.confirm_limit, 30s},
      {"companion tests: after the launch", companion.connect.after_launch, 2s},
      {"companion tests: after iproxy", companion.connect.after_iproxy, 800ms},
      {"companion tests: between connects", companion.connect.between_attempts, 600ms},
      {"companion tests: grace", companion.exchange.test_reply_grace, 5s},
      {"pairing: between attempts", duration_cast<milliseconds>(pairing.pair_retry_delay), 3s},
      {"pairing: constant", PAIR_RETRY_DELAY, 3s},
      {"watcher: between listings", duration_cast<milliseconds>(watcher.hotplug_interval), 5s},
      {"watcher: constant", HOTPLUG_INTERVAL, 5s},
      {"wifi: after the first apply", wifi.first_retry, 5s},
      {"wifi: after the second apply", wifi.second_retry, 10s},
      {"wifi: between watch checks", wifi.watch_period, 25s},
      {"wifi: password lookup bound", duration_cast<milliseconds>(companion.password_limit), 5s},
      {"tunnel: before a restart", TUNNEL_RESTART_DELAY, 2s},
      {"backend: stall limit", companion.backend.stall_limit, 60s},
      {"backend: stall constant", companion_grant::STALL_LIMIT, 60s},
      {"backend: grant and completion deadline", companion.backend.request_deadline, 60s},
      {"backend: deadline constant", companion_grant::REQUEST_DEADLINE, 60s},
  };
  // Comparing the raw counts makes a failure print two plain numbers, e.g. 3000 against 2000,
  // followed by the row name.
  for (const auto& d : delays) EXPECT_EQ(d.actual.count(), d.expected.count()) << d.name;

  // Counts go in long long so that byte sizes of any integer type fit one column; the size rows
  // are cast explicitly with static_cast.
  const struct {
    const char* name;
    long long actual;
    long long expected;
  } counts[] = {
      {"developer mode: polls", ios::lockdown::macos::DEV_MODE_POLLS, 30},
      {"developer mode: confirms", ios::lockdown::macos::DEV_MODE_CONFIRMS, 5},
      {"link: connect attempts", ios::companion::CONNECT_ATTEMPTS, 5},
      {"link: the app's port", ios::companion::COMPANION_PORT, 7654},
      {"link: line buffer", static_cast<long long>(ios::companion::LINE_BUFFER_BYTES), 8 * 1024},
      {"pairing: failures", pairing.pair_max_failures, 5},
      {"install: largest package", static_cast<long long>(companion.max_ipa_bytes), 524288000},
      {"install: download floor per stall limit", static_cast<long long>(companion.backend.download_floor_bytes), 65536},
      {"install: download floor constant", static_cast<long long>(companion_grant::DOWNLOAD_FLOOR_BYTES), 65536},
      {"pairing: constant", PAIR_MAX_FAILURES, 5},
  };
  // As with the delays, each row is checked and named on failure; the expected sizes are 8 * 1024
  // = 8192 for the line buffer, 524288000 = 500 * 1024 * 1024 for the package, and 65536 = 64 *
  // 1024 for the download floor.
  for (const auto& c : counts) EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace
}  // namespace zavrik_agent::ws_server
