/*
 * Reads battery facts from three tool outputs and turns capacities into a health percentage. Each
 * reader runs one tool and hands its standard output to a pure parser. The sources are go-ios's
 * JSON battery registry, idevicediagnostics' GasGauge reply scanned as plain text, and
 * ideviceinfo's key-value battery domain. A tool failure or a missing required field gives none.
 * The two health functions derive a percentage, capped at 100, from a registry or GasGauge
 * reading.
 */
#include "ios/readers/battery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace zavrik_agent::ios::readers {
namespace {

// A JSON integer that fits int64; floating-point forms such as 120.0 do not count.
std::optional<std::int64_t> json_i64(const core::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned values are handled apart so that one above INT64_MAX gives none instead of wrapping
  // to a negative number.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<BatteryRegistryReading> parse_battery_registry(std::string_view json_bytes) {
  auto value = core::parse_json(json_bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& v = *value;
  auto cycles = json_i64(v, "CycleCount");
  auto design = json_i64(v, "DesignCapacity");
  auto nominal = json_i64(v, "NominalChargeCapacity");
  // Cycles and both capacities are required; the remaining fields fall back to 0 or false when
  // absent or of the wrong type.
  if (!cycles || !design || !nominal) return std::nullopt;

  BatteryRegistryReading r;
  r.cycle_count = *cycles;
  r.design_capacity = *design;
  r.nominal_charge_capacity = *nominal;
  r.current_capacity = json_i64(v, "CurrentCapacity").value_or(0);
  // Hundredths of a degree.
  if (auto it = v.find("Temperature"); it != v.end() && it->is_number()) r.temperature = it->get<double>() / 100.0;
  r.voltage = json_i64(v, "Voltage").value_or(0);
  if (auto it = v.find("IsCharging"); it != v.end() && it->is_boolean()) r.is_charging = it->get<bool>();
  return r;
}

// Only the first occurrence of the key tag counts, and the search for <integer> is not bounded by
// the next key: in "<key>A</key><string>x</string><key>B</key><integer>7</integer>", key A reads
// as 7.
std::optional<std::int64_t> xml_integer_for_key(std::string_view text, std::string_view key) {
  auto tag = fmt::format("<key>{}</key>", key);
  auto at = text.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + tag.size());
  constexpr std::string_view open = "<integer>";
  constexpr std::string_view close = "</integer>";
  auto start = rest.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start + open.size());
  auto end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  // The text between the tags is trimmed, so "<integer> 42 </integer>" reads as 42; a non-number
  // inside gives none.
  return core::parse_i64(core::trim(rest.substr(0, end)));
}

std::optional<GasGaugeReading> parse_gas_gauge(std::string_view text) {
  // The reply must contain a Success status string somewhere before any of its values is trusted.
  if (text.find("<string>Success</string>") == std::string_view::npos) return std::nullopt;
  auto cycles = xml_integer_for_key(text, "CycleCount");
  auto design = xml_integer_for_key(text, "DesignCapacity");
  auto full = xml_integer_for_key(text, "FullChargeCapacity");
  if (!cycles || !design || !full) return std::nullopt;
  return GasGaugeReading{*cycles, *design, *full};
}

std::optional<BatteryDomainReading> parse_battery_domain(std::string_view text) {
  // The last line of each key decides, a level that does not parse included.
  std::optional<std::optional<std::uint32_t>> level;
  bool is_charging = false;
  for (auto line : core::split_lines(text)) {
    auto kv = core::split_value_line(line);
    if (!kv) continue;
    auto [key, value] = *kv;
    if (key == "BatteryCurrentCapacity") {
      level = core::parse_u32(value);
    } else if (key == "BatteryIsCharging") {
      // Case-insensitive on ASCII letters only: "True" and "TRUE" count, while anything else,
      // including "yes" or "1", sets it to false.
      is_charging = value.size() == 4 && std::equal(value.begin(), value.end(), "true", [](char a, char b) {
                      return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                    });
    }
  }
  // The outer optional says whether the level key appeared, the inner whether its last value
  // parsed; both must hold, so a missing key and an unparsable last value both give none.
  if (!level || !*level) return std::nullopt;
  return BatteryDomainReading{**level, is_charging};
}

awaitable<std::optional<BatteryRegistryReading>> read_battery_registry(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("ios", {"batteryregistry", "--udid=" + udid});
  // A tool that cannot start and one that exits with failure both end as none, with nothing
  // logged.
  if (!run || !run->success()) co_return std::nullopt;
  // Parsed from the bytes: go-ios's JSON is not decoded lossily first.
  co_return parse_battery_registry(run->stdout_bytes);
}

awaitable<std::optional<GasGaugeReading>> read_gas_gauge(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("idevicediagnostics", {"-u", udid, "diagnostics", "GasGauge"});
  if (!run || !run->success()) co_return std::nullopt;
  co_return parse_gas_gauge(run->stdout_text());
}

awaitable<std::optional<BatteryDomainReading>> read_battery_domain(const std::string& udid, tool_runner& tools) {
  auto run = co_await tools.run("ideviceinfo", {"-u", udid, "-q", "com.apple.mobile.battery"});
  if (!run || !run->success()) co_return std::nullopt;
  co_return parse_battery_domain(run->stdout_text());
}

double registry_health_pct(const BatteryRegistryReading& reading) {
  // A zero design capacity gives 0 rather than dividing by zero; 2700 of 3000 gives 90.0, while
  // 3200 of 3000 gives about 106.7, capped to 100.
  if (reading.design_capacity == 0) return 0.0;
  double pct = static_cast<double>(reading.nominal_charge_capacity) / static_cast<double>(reading.design_capacity) * 100.0;
  return std::min(pct, 100.0);
}

std::optional<double> gas_gauge_health_pct(const GasGaugeReading& reading) {
  // A gauge that knows no design capacity does not know its battery: whatever it calls the
  // full charge says nothing of the battery's health (as a quotient it would be infinite).
  if (reading.design_capacity == 0) return std::nullopt;
  // Some phones report the full-charge capacity as a percentage already.
  if (reading.full_charge_capacity < 101) return std::min(static_cast<double>(reading.full_charge_capacity), 100.0);
  // Otherwise the figure is in mAh: 2550 of a 3000 design gives 85.0.
  double pct = static_cast<double>(reading.full_charge_capacity) / static_cast<double>(reading.design_capacity) * 100.0;
  return std::min(pct, 100.0);
}

}  // namespace zavrik_agent::ios::readers
