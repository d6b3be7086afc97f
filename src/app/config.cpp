#include "app/config.hpp"

#include "core/text.hpp"

namespace zavrik_agent {

std::vector<std::string> build_allowed_origins(std::optional<std::string_view> extra) {
  std::vector<std::string> origins(std::begin(DEFAULT_ALLOWED_ORIGINS), std::end(DEFAULT_ALLOWED_ORIGINS));
  if (!extra) return origins;
  std::string_view rest = *extra;
  while (true) {
    auto comma = rest.find(',');
    auto piece = core::trim(rest.substr(0, comma));
    if (!piece.empty()) origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return origins;
}

std::string choose_backend_base_url(std::optional<std::string_view> env_value) {
  if (env_value) return std::string(*env_value);
  return std::string(DEFAULT_BACKEND_BASE_URL);
}

namespace {

// A whole number of milliseconds in 1..`fallback` from a test knob, else `fallback`.
std::chrono::milliseconds shortened_by_knob(std::optional<std::string_view> test_knob,
                                            std::chrono::milliseconds fallback) {
  if (!test_knob || test_knob->empty() || test_knob->size() > 5) return fallback;
  std::int64_t ms = 0;
  for (char c : *test_knob) {
    if (c < '0' || c > '9') return fallback;
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > fallback.count()) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::chrono::milliseconds choose_upgrade_deadline(std::optional<std::string_view> test_knob) {
  return shortened_by_knob(test_knob, UPGRADE_REQUEST_DEADLINE);
}

std::chrono::milliseconds choose_slow_consumer_bound(std::optional<std::string_view> test_knob) {
  return shortened_by_knob(test_knob, SLOW_CONSUMER_BOUND);
}

bool choose_shared_listings(std::optional<std::string_view> test_knob) { return test_knob != "1"; }

}  // namespace zavrik_agent
