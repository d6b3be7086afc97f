#include "tests/battery/battery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/json_text.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/battery/log_target.hpp"

namespace zavrik_agent::tests::battery {
namespace {

constexpr std::string_view test_code = "battery_health";
constexpr double min_health_pct = 80.0;

spdlog::logger& log() { return core::logger(battery::LOG_TARGET); }

std::string_view charging_text(bool is_charging) { return is_charging ? "in carica" : "non in carica"; }

std::string expected_text() { return fmt::format("salute >= {}%", min_health_pct); }

TestStatus health_status(double health_pct) {
  return health_pct < min_health_pct ? TestStatus::fail : TestStatus::pass;
}

}  // namespace

TestResult registry_result(std::string_view udid, const BatteryRegistryReading& r) {
  TestResult result;
  result.test_code = std::string(test_code);
  double health = registry_health_pct(r);
  result.status = health_status(health);
  result.measured_value =
      fmt::format("Salute {:.0f}% — {}% ({}) — Cicli {} — {:.1f}°C — {:.2f}V", health, r.current_capacity,
                  charging_text(r.is_charging), r.cycle_count, r.temperature, r.voltage / 1000.0);
  result.expected_value = expected_text();
  result.raw = core::json{
      {"udid", udid},
      {"source", "go-ios/batteryregistry"},
      {"health_pct", core::json_number(health)},
      {"level_pct", r.current_capacity},
      {"is_charging", r.is_charging},
      {"cycle_count", r.cycle_count},
      {"design_capacity_mah", r.design_capacity},
      {"nominal_capacity_mah", r.nominal_charge_capacity},
      {"temperature_celsius", core::json_number(r.temperature)},
      {"voltage_mv", r.voltage},
  };
  return result;
}

TestResult gas_gauge_result(std::string_view udid, const GasGaugeReading& g, double health,
                            const std::optional<BatteryDomainReading>& domain) {
  TestResult result;
  result.test_code = std::string(test_code);
  result.status = health_status(health);
  // GasGauge has no charge level; the lockdown domain fills it in when it answers.
  std::uint32_t level = domain ? domain->current_capacity : 0;
  bool charging = domain ? domain->is_charging : false;
  result.measured_value =
      fmt::format("Salute {:.0f}% — {}% ({}) — Cicli {}", health, level, charging_text(charging), g.cycle_count);
  result.expected_value = expected_text();
  result.raw = core::json{
      {"udid", udid},
      {"source", "idevicediagnostics/GasGauge"},
      {"health_pct", core::json_number(health)},
      {"level_pct", level},
      {"is_charging", charging},
      {"cycle_count", g.cycle_count},
      {"design_capacity_mah", g.design_capacity},
  };
  return result;
}

TestResult battery_domain_result(std::string_view udid, const BatteryDomainReading& d) {
  TestResult result;
  result.test_code = std::string(test_code);
  result.status = TestStatus::pass;
  result.measured_value = fmt::format("{}% ({})", d.current_capacity, charging_text(d.is_charging));
  result.raw = core::json{
      {"udid", udid},
      {"source", "lockdown"},
      {"level_pct", d.current_capacity},
      {"is_charging", d.is_charging},
      {"note", "Salute/cicli non disponibili — go-ios e idevicediagnostics non rispondono"},
  };
  return result;
}

awaitable<TestResult> run_battery_health(const std::string& udid, ios::tool_runner& tools) {
  if (auto r = co_await read_battery_registry(udid, tools)) co_return registry_result(udid, *r);
  // A GasGauge reading without a health figure (no design capacity) counts as no answer.
  if (auto g = co_await read_gas_gauge(udid, tools)) {
    if (auto health = gas_gauge_health_pct(*g)) {
      auto domain = co_await read_battery_domain(udid, tools);
      co_return gas_gauge_result(udid, *g, *health, domain);
    }
  }
  log().warn("battery_health: GasGauge non disponibile per {}, fallback a lockdown", core::log_safe(udid));
  if (auto d = co_await read_battery_domain(udid, tools)) co_return battery_domain_result(udid, *d);
  log().warn("battery_health: nessun dato disponibile per {}", core::log_safe(udid));
  co_return skip_result(std::string(test_code), udid, "Device non paired o strumenti non installati");
}

}  // namespace zavrik_agent::tests::battery
