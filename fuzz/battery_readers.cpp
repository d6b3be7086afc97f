// The battery readers: go-ios's battery registry (JSON), idevicediagnostics' GasGauge (XML read
// as text) and the lockdown battery domain, each turned into the battery_health result the
// test sends. A health figure never exceeds 100, and every result frame can be written.
#include <cmath>

#include "core/json_text.hpp"
#include "fuzz_check.hpp"
#include "tests/battery/battery.hpp"

namespace battery = zavrik_agent::tests::battery;

namespace {

void check_result(const zavrik_agent::tests::TestResult& result) {
  FUZZ_CHECK(result.test_code == "battery_health");
  (void)zavrik_agent::core::to_json_text(zavrik_agent::tests::test_result_frame("udid", result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zavrik_agent::fuzz::as_text(data, size);
  auto domain = battery::parse_battery_domain(text);
  if (domain) check_result(battery::battery_domain_result("udid", *domain));

  if (auto registry = battery::parse_battery_registry(text)) {
    auto health = battery::registry_health_pct(*registry);
    FUZZ_CHECK(!std::isnan(health) && health <= 100.0);
    check_result(battery::registry_result("udid", *registry));
  }
  if (auto gauge = battery::parse_gas_gauge(text)) {
    auto health = battery::gas_gauge_health_pct(*gauge);
    FUZZ_CHECK(health.has_value() == (gauge->design_capacity != 0));
    if (health) {
      FUZZ_CHECK(!std::isnan(*health) && *health <= 100.0);
      check_result(battery::gas_gauge_result("udid", *gauge, *health, domain));
    }
  }
  (void)battery::xml_integer_for_key(text, "CycleCount");
  return 0;
}
