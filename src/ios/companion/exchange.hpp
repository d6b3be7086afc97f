#pragma once
// The three conversations with the companion app. Each writes one OutMsg, then reads lines
// until the reply it waits for arrives; the time-out bounds each read, not the exchange.
// A reply left over from an earlier exchange is skipped unless it has the awaited type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/outcome.hpp"
#include "ios/companion/client.hpp"
#include "ios/companion/messages.hpp"

namespace zavrik_agent::ios::companion {

struct exchange_timing {
  std::chrono::milliseconds test_reply_grace{5000};  // added to the test's own timeout
  std::chrono::milliseconds apply_wifi_read{10000};
  std::chrono::milliseconds wifi_status_read{5000};
};

struct CompanionTestOutcome {
  std::string test_code;  // the app's, "" when it gave none
  std::string status;     // the app's text unchanged, "skip" when it gave none
  std::map<std::string, std::string> raw;
};

// `on_progress` gets the number of each "test_progress" that carries one.
awaitable<core::outcome<CompanionTestOutcome>> run_test_exchange(CompanionClient& client, const std::string& test_code,
                                                                 std::uint32_t timeout,
                                                                 std::optional<std::uint32_t> position,
                                                                 std::optional<std::uint32_t> total,
                                                                 const std::function<void(double)>& on_progress,
                                                                 exchange_timing timing = {});

struct wifi_apply_outcome {
  bool applied = false;
  std::optional<std::string> reason;  // raw "reason", when the app gave one
};

awaitable<core::outcome<wifi_apply_outcome>> apply_wifi_exchange(CompanionClient& client, const std::string& ssid,
                                                                 const std::string& password,
                                                                 exchange_timing timing = {});

// Whether the app said raw "connected" is exactly "true".
awaitable<core::outcome<bool>> wifi_status_exchange(CompanionClient& client, exchange_timing timing = {});

// One step of every exchange: the next non-empty line as an InMsg, each read bounded by
// `limit`; `timed_out` is the failure's text when it elapses.
awaitable<core::outcome<InMsg>> read_message(CompanionClient& client, std::chrono::steady_clock::duration limit,
                                             const std::string& timed_out);

}  // namespace zavrik_agent::ios::companion
