#pragma once
// The agent's read-only configuration, gathered once by the setup hook.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent {

inline constexpr std::uint16_t WS_PORT = 58211;

inline constexpr std::string_view DEFAULT_ALLOWED_ORIGINS[] = {
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:4173",
    "http://127.0.0.1:4173",
};

// The vendor's backend, used when BACKEND_BASE_URL is unset.
inline constexpr std::string_view DEFAULT_BACKEND_BASE_URL = "https://api.zavrik.kelvoru.it";

// How long a new connection may take to send its whole upgrade request, the same limit the
// WebSocket handshake itself has.
inline constexpr std::chrono::milliseconds UPGRADE_REQUEST_DEADLINE{30'000};

// Test knob, not a setting: the e2e tests shorten the upgrade-request deadline with it so that a
// stalled handshake is dropped in a second instead of thirty. Milliseconds, 1..30000.
inline constexpr const char* TEST_UPGRADE_DEADLINE_ENV = "ZAVRIK_TEST_UPGRADE_DEADLINE_MS";

// How long a dashboard connection's outgoing queue may stay full, its writer taking nothing,
// before the connection is closed as a dashboard that stopped reading.
inline constexpr std::chrono::milliseconds SLOW_CONSUMER_BOUND{30'000};

// Test knob, not a setting: the e2e tests shorten that bound with it. Milliseconds, 1..30000.
inline constexpr const char* TEST_SLOW_CONSUMER_ENV = "ZAVRIK_TEST_SLOW_CONSUMER_MS";

// Test knob, not a setting: with "1", every device listing a dashboard task asks for runs on its
// own, as if none were in flight, so that the e2e tests can hold one dashboard's watcher in a
// listing while another's lists.
inline constexpr const char* TEST_SEPARATE_LISTINGS_ENV = "ZAVRIK_TEST_SEPARATE_LISTINGS";

struct AgentConfig {
  std::string jwt_secret;
  std::string backend_base_url;
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds upgrade_deadline = UPGRADE_REQUEST_DEADLINE;
  std::chrono::milliseconds slow_consumer_bound = SLOW_CONSUMER_BOUND;
  bool shared_listings = true;  // false only by the test knob above
};

// The upgrade-request deadline: the default, or a shorter one from the test knob when that holds
// a whole number of milliseconds in 1..30000 (anything else is ignored).
std::chrono::milliseconds choose_upgrade_deadline(std::optional<std::string_view> test_knob);

// The slow-consumer bound: the default, or a shorter one from its test knob, on the same rule.
std::chrono::milliseconds choose_slow_consumer_bound(std::optional<std::string_view> test_knob);

// Whether listings in flight are shared: yes, unless the test knob is exactly "1".
bool choose_shared_listings(std::optional<std::string_view> test_knob);

// The four defaults followed by the non-empty trimmed pieces of AGENT_ALLOWED_ORIGINS.
std::vector<std::string> build_allowed_origins(std::optional<std::string_view> extra);

// BACKEND_BASE_URL unchanged when set (even empty or blank), else the default.
std::string choose_backend_base_url(std::optional<std::string_view> env_value);

}  // namespace zavrik_agent
