#pragma once
// The phone's battery, from three sources tried richest first: go-ios's battery registry,
// idevicediagnostics' GasGauge and the lockdown battery domain. Readers never log. Shared by
// the device facts and the battery_health test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/tool_runner.hpp"

namespace zavrik_agent::ios::readers {

// From `ios batteryregistry`. The three capacities/cycles are required; the rest default.
struct BatteryRegistryReading {
  std::int64_t cycle_count = 0;
  std::int64_t design_capacity = 0;          // mAh
  std::int64_t nominal_charge_capacity = 0;  // mAh
  std::int64_t current_capacity = 0;         // percent of charge
  double temperature = 0.0;                  // degrees Celsius
  std::int64_t voltage = 0;                  // millivolts
  bool is_charging = false;
};

// From `idevicediagnostics diagnostics GasGauge`; every field is required.
struct GasGaugeReading {
  std::int64_t cycle_count = 0;
  std::int64_t design_capacity = 0;       // mAh
  std::int64_t full_charge_capacity = 0;  // mAh, or a percentage when below 101
};

// From `ideviceinfo -q com.apple.mobile.battery`.
struct BatteryDomainReading {
  std::uint32_t current_capacity = 0;  // percent of charge
  bool is_charging = false;
};

// Readers: none when the tool is missing, fails or prints nothing usable.
awaitable<std::optional<BatteryRegistryReading>> read_battery_registry(const std::string& udid, tool_runner& tools);
awaitable<std::optional<GasGaugeReading>> read_gas_gauge(const std::string& udid, tool_runner& tools);
awaitable<std::optional<BatteryDomainReading>> read_battery_domain(const std::string& udid, tool_runner& tools);

// Health rules, in percent, capped at 100. A GasGauge reading with a design capacity of 0
// gives no figure: the caller goes on to its next source.
double registry_health_pct(const BatteryRegistryReading& reading);
std::optional<double> gas_gauge_health_pct(const GasGaugeReading& reading);

// The pure halves of the readers, on the tool's standard output.
std::optional<BatteryRegistryReading> parse_battery_registry(std::string_view json_bytes);
std::optional<GasGaugeReading> parse_gas_gauge(std::string_view text);
std::optional<BatteryDomainReading> parse_battery_domain(std::string_view text);

// The first <integer> element after "<key>K</key>", whatever element follows the key itself.
std::optional<std::int64_t> xml_integer_for_key(std::string_view text, std::string_view key);

}  // namespace zavrik_agent::ios::readers
