#pragma once
// The battery_health test, on the battery readers it shares with the device facts. Only the
// test logs, its fallbacks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "ios/readers/battery.hpp"
#include "tests/result.hpp"

namespace zavrik_agent::tests::battery {

using ios::readers::BatteryDomainReading;
using ios::readers::BatteryRegistryReading;
using ios::readers::gas_gauge_health_pct;
using ios::readers::GasGaugeReading;
using ios::readers::parse_battery_domain;
using ios::readers::parse_battery_registry;
using ios::readers::parse_gas_gauge;
using ios::readers::read_battery_domain;
using ios::readers::read_battery_registry;
using ios::readers::read_gas_gauge;
using ios::readers::registry_health_pct;
using ios::readers::xml_integer_for_key;

// The battery_health results of each source, as the test builds them from its readings.
TestResult registry_result(std::string_view udid, const BatteryRegistryReading& reading);
// `health_pct` is the reading's `gas_gauge_health_pct`, which the caller has checked is there.
TestResult gas_gauge_result(std::string_view udid, const GasGaugeReading& reading, double health_pct,
                            const std::optional<BatteryDomainReading>& domain);
TestResult battery_domain_result(std::string_view udid, const BatteryDomainReading& reading);

// The battery_health test: registry, else GasGauge (with the domain's level), else the domain.
awaitable<TestResult> run_battery_health(const std::string& udid, ios::tool_runner& tools);

}  // namespace zavrik_agent::tests::battery
