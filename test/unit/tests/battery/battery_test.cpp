#include "tests/battery/battery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/fake_tool_runner.hpp"

namespace zavrik_agent::tests::battery {
namespace {

using core::json;
using test_support::answer;
using test_support::fake_tool_runner;
using ::testing::ElementsAre;

// `ios batteryregistry --udid=X` of go-ios 1.2: the IORegistry struct marshalled compactly.
const std::string REGISTRY_JSON =
    R"({"InstantAmperage":-345,"Temperature":3050,"Voltage":4123,"IsCharging":true,"CurrentCapacity":85,)"
    R"("DesignCapacity":3000,"NominalChargeCapacity":2800,"AbsoluteCapacity":2456,"AppleRawCurrentCapacity":2402,)"
    R"("AppleRawMaxCapacity":2830,"CycleCount":412,"AtCriticalLevel":false,"AtWarnLevel":false})"
    "\n";

// `idevicediagnostics -u X diagnostics GasGauge`, as libplist 2.2 writes it.
const std::string GAS_GAUGE_XML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>GasGauge</key>
	<dict>
		<key>CycleCount</key>
		<integer>512</integer>
		<key>DesignCapacity</key>
		<integer>3110</integer>
		<key>FullChargeCapacity</key>
		<integer>2689</integer>
		<key>Status</key>
		<string>Success</string>
	</dict>
</dict>
</plist>
)";

// `ideviceinfo -u X -q com.apple.mobile.battery`.
const std::string BATTERY_DOMAIN = "BatteryCurrentCapacity: 85\n"
                                   "BatteryIsCharging: false\n"
                                   "ExternalChargeCapable: true\n"
                                   "ExternalConnected: true\n"
                                   "FullyCharged: false\n"
                                   "GasGaugeCapability: true\n"
                                   "HasBattery: true\n";

// ---- registry parser -------------------------------------------------------------------------

struct registry_case {
  const char* name;
  std::string json_text;
  std::optional<BatteryRegistryReading> expected;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const registry_case& c, std::ostream* os) { *os << c.name; }

class parse_battery_registry_test : public ::testing::TestWithParam<registry_case> {};

TEST_P(parse_battery_registry_test, reading) {
  auto got = parse_battery_registry(GetParam().json_text);
  const auto& want = GetParam().expected;
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->cycle_count, want->cycle_count);
  EXPECT_EQ(got->design_capacity, want->design_capacity);
  EXPECT_EQ(got->nominal_charge_capacity, want->nominal_charge_capacity);
  EXPECT_EQ(got->current_capacity, want->current_capacity);
  EXPECT_DOUBLE_EQ(got->temperature, want->temperature);
  EXPECT_EQ(got->voltage, want->voltage);
  EXPECT_EQ(got->is_charging, want->is_charging);
}

INSTANTIATE_TEST_SUITE_P(
    cases, parse_battery_registry_test,
    ::testing::Values(
        registry_case{"go_ios_output", REGISTRY_JSON, BatteryRegistryReading{412, 3000, 2800, 85, 30.5, 4123, true}},
        registry_case{"pretty_printed",
                      "{\n    \"CycleCount\": 7,\n    \"DesignCapacity\": 3000,\n    \"NominalChargeCapacity\": 2990\n}\n",
                      BatteryRegistryReading{7, 3000, 2990, 0, 0.0, 0, false}},
        // Only the three required keys: the others take their defaults.
        registry_case{"optional_keys_absent", R"({"CycleCount":1,"DesignCapacity":2,"NominalChargeCapacity":3})",
                      BatteryRegistryReading{1, 2, 3, 0, 0.0, 0, false}},
        registry_case{"optional_keys_of_other_types",
                      R"({"CycleCount":1,"DesignCapacity":2,"NominalChargeCapacity":3,"CurrentCapacity":"85",)"
                      R"("Temperature":"3050","Voltage":4.1,"IsCharging":1})",
                      BatteryRegistryReading{1, 2, 3, 0, 0.0, 0, false}},
        registry_case{"temperature_as_float_and_negative_voltage",
                      R"({"CycleCount":1,"DesignCapacity":2,"NominalChargeCapacity":3,"Temperature":2987.5,"Voltage":-1})",
                      BatteryRegistryReading{1, 2, 3, 0, 29.875, -1, false}},
        registry_case{"largest_int64",
                      R"({"CycleCount":9223372036854775807,"DesignCapacity":-9223372036854775808,"NominalChargeCapacity":0})",
                      BatteryRegistryReading{INT64_MAX, INT64_MIN, 0, 0, 0.0, 0, false}},
        registry_case{"cycle_count_as_float", R"({"CycleCount":120.0,"DesignCapacity":3000,"NominalChargeCapacity":2800})",
                      std::nullopt},
        registry_case{"cycle_count_as_string", R"({"CycleCount":"120","DesignCapacity":3000,"NominalChargeCapacity":2800})",
                      std::nullopt},
        registry_case{"design_beyond_int64",
                      R"({"CycleCount":1,"DesignCapacity":9223372036854775808,"NominalChargeCapacity":2800})", std::nullopt},
        registry_case{"nominal_missing", R"({"CycleCount":1,"DesignCapacity":3000})", std::nullopt},
        registry_case{"current_capacity_beyond_int64_defaults",
                      R"({"CycleCount":1,"DesignCapacity":2,"NominalChargeCapacity":3,"CurrentCapacity":18446744073709551615})",
                      BatteryRegistryReading{1, 2, 3, 0, 0.0, 0, false}},
        registry_case{"not_an_object", R"([412,3000,2800])", std::nullopt},
        // go-ios's log goes to stderr, but should it reach stdout the output is unusable.
        registry_case{"log_line_before", R"({"level":"WARN","msg":"agent"})" "\n" + REGISTRY_JSON, std::nullopt},
        registry_case{"trailing_text", REGISTRY_JSON + "done\n", std::nullopt},
        registry_case{"invalid_utf8_in_a_string",
                      "{\"CycleCount\":1,\"DesignCapacity\":2,\"NominalChargeCapacity\":3,\"Name\":\"\xff\"}", std::nullopt},
        registry_case{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GasGauge parsers ------------------------------------------------------------------------

struct xml_case {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::int64_t> expected;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const xml_case& c, std::ostream* os) { *os << c.name; }

class xml_integer_for_key_test : public ::testing::TestWithParam<xml_case> {};

TEST_P(xml_integer_for_key_test, value) {
  EXPECT_EQ(xml_integer_for_key(GetParam().text, GetParam().key), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, xml_integer_for_key_test,
    ::testing::Values(
        xml_case{"cycle_count", GAS_GAUGE_XML, "CycleCount", 512},
        xml_case{"full_charge", GAS_GAUGE_XML, "FullChargeCapacity", 2689},
        xml_case{"key_absent", GAS_GAUGE_XML, "Voltage", std::nullopt},
        // The element after the key is not looked at: the next integer element is taken.
        xml_case{"real_value_takes_next_integer",
                 "<key>CycleCount</key><real>12.5</real><key>DesignCapacity</key><integer>3000</integer>", "CycleCount",
                 3000},
        xml_case{"string_value_no_integer_after", "<key>CycleCount</key><string>7</string>", "CycleCount", std::nullopt},
        xml_case{"unterminated_integer", "<key>CycleCount</key><integer>512", "CycleCount", std::nullopt},
        xml_case{"blanks_inside", "<key>CycleCount</key><integer>\n\t 512 \n</integer>", "CycleCount", 512},
        xml_case{"signs", "<key>A</key><integer>-40</integer><key>B</key><integer>+7</integer>", "A", -40},
        xml_case{"plus_sign", "<key>B</key><integer>+7</integer>", "B", 7},
        xml_case{"overflow", "<key>A</key><integer>9223372036854775808</integer>", "A", std::nullopt},
        xml_case{"not_digits", "<key>A</key><integer>0x10</integer>", "A", std::nullopt},
        xml_case{"empty_element", "<key>A</key><integer></integer>", "A", std::nullopt},
        // The first occurrence of the tag decides.
        xml_case{"first_tag_decides", "<key>A</key><integer>1</integer><key>A</key><integer>2</integer>", "A", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(parse_gas_gauge, reads_real_output) {
  auto g = parse_gas_gauge(GAS_GAUGE_XML);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cycle_count, 512);
  EXPECT_EQ(g->design_capacity, 3110);
  EXPECT_EQ(g->full_charge_capacity, 2689);
}

TEST(parse_gas_gauge, needs_success_and_all_three_values) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  EXPECT_FALSE(parse_gas_gauge(replace(GAS_GAUGE_XML, "<string>Success</string>", "<string>Failure</string>")));
  EXPECT_FALSE(parse_gas_gauge(replace(GAS_GAUGE_XML, "<key>FullChargeCapacity</key>", "<key>Other</key>")));
  EXPECT_FALSE(parse_gas_gauge(replace(GAS_GAUGE_XML, "<integer>3110</integer>", "<integer>n/a</integer>")));
  EXPECT_FALSE(parse_gas_gauge(""));
}

// ---- battery domain parser -------------------------------------------------------------------

struct domain_case {
  const char* name;
  std::string text;
  std::optional<std::uint32_t> level;  // none: no reading
  bool is_charging;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const domain_case& c, std::ostream* os) { *os << c.name; }

class parse_battery_domain_test : public ::testing::TestWithParam<domain_case> {};

TEST_P(parse_battery_domain_test, reading) {
  auto got = parse_battery_domain(GetParam().text);
  ASSERT_EQ(got.has_value(), GetParam().level.has_value());
  if (!got) return;
  EXPECT_EQ(got->current_capacity, *GetParam().level);
  EXPECT_EQ(got->is_charging, GetParam().is_charging);
}

INSTANTIATE_TEST_SUITE_P(
    cases, parse_battery_domain_test,
    ::testing::Values(
        domain_case{"ideviceinfo_output", BATTERY_DOMAIN, 85, false},
        domain_case{"charging_upper_case", "BatteryCurrentCapacity: 40\nBatteryIsCharging: TRUE\n", 40, true},
        domain_case{"charging_mixed_case_crlf", "BatteryIsCharging: True\r\nBatteryCurrentCapacity: 100\r\n", 100, true},
        domain_case{"charging_other_word", "BatteryCurrentCapacity: 40\nBatteryIsCharging: yes\n", 40, false},
        domain_case{"no_charging_line", "BatteryCurrentCapacity: 7\n", 7, false},
        domain_case{"last_charging_line_decides", "BatteryIsCharging: true\nBatteryCurrentCapacity: 5\nBatteryIsCharging: false\n",
                    5, false},
        domain_case{"plus_sign", "BatteryCurrentCapacity: +85\n", 85, false},
        domain_case{"key_and_value_trimmed", "  BatteryCurrentCapacity  :  85  \n", 85, false},
        domain_case{"percent_sign", "BatteryCurrentCapacity: 85%\nBatteryIsCharging: true\n", std::nullopt, false},
        domain_case{"no_blank_after_colon", "BatteryCurrentCapacity:85\n", std::nullopt, false},
        domain_case{"negative", "BatteryCurrentCapacity: -1\n", std::nullopt, false},
        domain_case{"beyond_u32", "BatteryCurrentCapacity: 4294967296\n", std::nullopt, false},
        domain_case{"largest_u32", "BatteryCurrentCapacity: 4294967295\n", 4294967295u, false},
        // The last level line decides, even when it does not parse.
        domain_case{"last_level_unparsable", "BatteryCurrentCapacity: 85\nBatteryCurrentCapacity: n/a\n", std::nullopt, false},
        domain_case{"last_level_parses", "BatteryCurrentCapacity: n/a\nBatteryCurrentCapacity: 60\n", 60, false},
        domain_case{"error_text", "ERROR: No device found!\n", std::nullopt, false},
        domain_case{"empty", "", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- health rules ----------------------------------------------------------------------------

TEST(health_rules, registry) {
  auto health = [](std::int64_t nominal, std::int64_t design) {
    return registry_health_pct(BatteryRegistryReading{0, design, nominal, 0, 0.0, 0, false});
  };
  EXPECT_DOUBLE_EQ(health(2800, 3000), 2800.0 / 3000.0 * 100.0);
  EXPECT_EQ(health(3300, 3000), 100.0);
  EXPECT_EQ(health(2400, 3000), 80.0);
  EXPECT_EQ(health(2800, 0), 0.0);
  EXPECT_EQ(health(0, 3000), 0.0);
}

TEST(health_rules, gas_gauge) {
  auto health = [](std::int64_t full, std::int64_t design) {
    return gas_gauge_health_pct(GasGaugeReading{0, design, full});
  };
  // Below 101 the full-charge capacity is already the percentage.
  EXPECT_EQ(health(95, 3000), 95.0);
  EXPECT_EQ(health(79, 3000), 79.0);
  EXPECT_EQ(health(100, 3000), 100.0);
  EXPECT_EQ(health(3500, 3000), 100.0);
  EXPECT_EQ(health(2100, 3000), 70.0);
  EXPECT_EQ(health(101, 202), 50.0);
  // A zero design capacity gives no figure, whatever the full charge: not 100 for an
  // infinite quotient, nor a percentage of a battery the gauge does not know.
  EXPECT_EQ(health(150, 0), std::nullopt);
  EXPECT_EQ(health(100, 0), std::nullopt);
  EXPECT_EQ(health(0, 0), std::nullopt);
}

// ---- results ---------------------------------------------------------------------------------

BatteryRegistryReading registry_reading(std::int64_t nominal, std::int64_t design) {
  return BatteryRegistryReading{412, design, nominal, 85, 30.5, 4123, true};
}

struct registry_result_case {
  const char* name;
  BatteryRegistryReading reading;
  std::string measured;
  TestStatus status;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const registry_result_case& c, std::ostream* os) { *os << c.name; }

class registry_result_test : public ::testing::TestWithParam<registry_result_case> {};

TEST_P(registry_result_test, measured_text_and_status) {
  auto r = registry_result("U1", GetParam().reading);
  EXPECT_EQ(r.test_code, "battery_health");
  EXPECT_EQ(r.measured_value, GetParam().measured);
  EXPECT_EQ(r.expected_value, "salute >= 80%");
  EXPECT_EQ(r.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    cases, registry_result_test,
    ::testing::Values(
        registry_result_case{"healthy", registry_reading(2800, 3000),
                             "Salute 93% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::pass},
        registry_result_case{"capped", registry_reading(3300, 3000),
                             "Salute 100% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::pass},
        registry_result_case{"exactly_80_passes", registry_reading(2400, 3000),
                             "Salute 80% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::pass},
        // 79.97 is shown rounded but judged as it is.
        registry_result_case{"just_below_80_fails", registry_reading(2399, 3000),
                             "Salute 80% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::fail},
        registry_result_case{"design_zero", registry_reading(2800, 0),
                             "Salute 0% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::fail},
        // Exact halves go to the even neighbour: 0.5, 1.5 and 2.5.
        registry_result_case{"half_to_even_0", registry_reading(1, 200),
                             "Salute 0% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::fail},
        registry_result_case{"half_to_even_2_up", registry_reading(3, 200),
                             "Salute 2% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::fail},
        registry_result_case{"half_to_even_2_down", registry_reading(5, 200),
                             "Salute 2% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V", TestStatus::fail},
        registry_result_case{"defaults", BatteryRegistryReading{3, 3000, 2900, 0, 0.0, 0, false},
                             "Salute 97% — 0% (non in carica) — Cicli 3 — 0.0°C — 0.00V", TestStatus::pass},
        registry_result_case{"negative_temperature", BatteryRegistryReading{3, 3000, 2900, 12, -4.25, 3650, false},
                             "Salute 97% — 12% (non in carica) — Cicli 3 — -4.2°C — 3.65V", TestStatus::pass}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(battery_results, registry_raw) {
  auto r = registry_result("U1", *parse_battery_registry(REGISTRY_JSON));
  EXPECT_EQ(core::to_json_text(r.raw),
            R"({"cycle_count":412,"design_capacity_mah":3000,"health_pct":93.33333333333333,"is_charging":true,)"
            R"("level_pct":85,"nominal_capacity_mah":2800,"source":"go-ios/batteryregistry",)"
            R"("temperature_celsius":30.5,"udid":"U1","voltage_mv":4123})");
  // Health and temperature stay floating-point even when whole.
  auto whole = registry_result("U1", BatteryRegistryReading{1, 3000, 3300, 50, 0.0, 0, false});
  EXPECT_EQ(core::to_json_text(whole.raw["health_pct"]), "100.0");
  EXPECT_EQ(core::to_json_text(whole.raw["temperature_celsius"]), "0.0");
}

TEST(battery_results, gas_gauge_with_and_without_domain) {
  GasGaugeReading g{512, 3000, 2100};
  auto with = gas_gauge_result("U1", g, *gas_gauge_health_pct(g), BatteryDomainReading{64, true});
  EXPECT_EQ(with.status, TestStatus::fail);
  EXPECT_EQ(with.measured_value, "Salute 70% — 64% (in carica) — Cicli 512");
  EXPECT_EQ(with.expected_value, "salute >= 80%");
  EXPECT_EQ(core::to_json_text(with.raw),
            R"({"cycle_count":512,"design_capacity_mah":3000,"health_pct":70.0,"is_charging":true,)"
            R"("level_pct":64,"source":"idevicediagnostics/GasGauge","udid":"U1"})");

  auto without = gas_gauge_result("U1", GasGaugeReading{9, 3000, 3000}, 100.0, std::nullopt);
  EXPECT_EQ(without.status, TestStatus::pass);
  EXPECT_EQ(without.measured_value, "Salute 100% — 0% (non in carica) — Cicli 9");
  EXPECT_EQ(without.raw["level_pct"], 0);
  EXPECT_EQ(without.raw["is_charging"], false);
}

TEST(battery_results, domain_only) {
  auto r = battery_domain_result("U1", BatteryDomainReading{85, false});
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.measured_value, "85% (non in carica)");
  EXPECT_EQ(r.expected_value, std::nullopt);
  EXPECT_EQ(core::to_json_text(r.raw),
            R"({"is_charging":false,"level_pct":85,)"
            R"("note":"Salute/cicli non disponibili — go-ios e idevicediagnostics non rispondono",)"
            R"("source":"lockdown","udid":"U1"})");
}

// ---- readers and the test, through the fake tool runner --------------------------------------

void on_registry(fake_tool_runner& tools, answer a) { tools.on("ios", {"batteryregistry", "--udid=U1"}, {std::move(a)}); }
void on_gas_gauge(fake_tool_runner& tools, answer a) {
  tools.on("idevicediagnostics", {"-u", "U1", "diagnostics", "GasGauge"}, {std::move(a)});
}
void on_domain(fake_tool_runner& tools, answer a) {
  tools.on("ideviceinfo", {"-u", "U1", "-q", "com.apple.mobile.battery"}, {std::move(a)});
}

const answer GO_IOS_FAILURE =
    answer::err(R"({"level":"ERROR","msg":"failed diagnostics service","err":"device not found"})" "\n", 1);

TEST(battery_readers, read_each_source) {
  fake_tool_runner tools;
  on_registry(tools, answer::out(REGISTRY_JSON));
  on_gas_gauge(tools, answer::out(GAS_GAUGE_XML));
  on_domain(tools, answer::out(BATTERY_DOMAIN));
  auto registry = test_support::run_async(read_battery_registry("U1", tools));
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->nominal_charge_capacity, 2800);
  auto gauge = test_support::run_async(read_gas_gauge("U1", tools));
  ASSERT_TRUE(gauge);
  EXPECT_EQ(gauge->full_charge_capacity, 2689);
  auto domain = test_support::run_async(read_battery_domain("U1", tools));
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->current_capacity, 85u);
}

TEST(battery_readers, failed_status_discards_output) {
  // Good output with a failed status is still no reading.
  fake_tool_runner tools;
  on_registry(tools, answer::out(REGISTRY_JSON, 1));
  on_gas_gauge(tools, answer::out(GAS_GAUGE_XML).killed_by(SIGKILL));
  on_domain(tools, answer::out(BATTERY_DOMAIN, 255));
  EXPECT_FALSE(test_support::run_async(read_battery_registry("U1", tools)));
  EXPECT_FALSE(test_support::run_async(read_gas_gauge("U1", tools)));
  EXPECT_FALSE(test_support::run_async(read_battery_domain("U1", tools)));
}

TEST(battery_readers, missing_tools_give_none) {
  fake_tool_runner tools;
  on_registry(tools, answer::missing());
  on_gas_gauge(tools, answer::missing());
  on_domain(tools, answer::missing());
  EXPECT_FALSE(test_support::run_async(read_battery_registry("U1", tools)));
  EXPECT_FALSE(test_support::run_async(read_gas_gauge("U1", tools)));
  EXPECT_FALSE(test_support::run_async(read_battery_domain("U1", tools)));
}

TEST(battery_readers, domain_output_decoded_lossily) {
  // An invalid byte on another line does not cost the reading.
  fake_tool_runner tools;
  on_domain(tools, answer::out("DeviceColor: \xff\nBatteryCurrentCapacity: 42\n"));
  auto domain = test_support::run_async(read_battery_domain("U1", tools));
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->current_capacity, 42u);
}

TEST(run_battery_health, registry_answers_with_one_program) {
  fake_tool_runner tools;
  on_registry(tools, answer::out(REGISTRY_JSON));
  test_support::log_capture logs;
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.raw["source"], "go-ios/batteryregistry");
  EXPECT_EQ(r.measured_value, "Salute 93% — 85% (in carica) — Cicli 412 — 30.5°C — 4.12V");
  ASSERT_EQ(tools.calls().size(), 1u);
  EXPECT_THAT(tools.calls_of("ios"), ElementsAre(std::vector<std::string>{"batteryregistry", "--udid=U1"}));
  EXPECT_TRUE(logs.messages(spdlog::level::warn, "zavrik_agent::tests::battery").empty());
}

TEST(run_battery_health, float_cycle_count_falls_to_gas_gauge_with_domain_level) {
  std::string float_cycles = R"({"CycleCount":120.0,"DesignCapacity":3000,"NominalChargeCapacity":2800})";
  fake_tool_runner tools;
  on_registry(tools, answer::out(float_cycles));
  on_gas_gauge(tools, answer::out(GAS_GAUGE_XML));
  on_domain(tools, answer::out("BatteryCurrentCapacity: 85\nBatteryIsCharging: true\n"));
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.measured_value, "Salute 86% — 85% (in carica) — Cicli 512");
  EXPECT_EQ(r.raw["source"], "idevicediagnostics/GasGauge");
  std::vector<std::string> order;
  for (const auto& c : tools.calls()) order.push_back(c.front());
  EXPECT_THAT(order, ElementsAre("ios", "idevicediagnostics", "ideviceinfo"));
}

TEST(run_battery_health, gas_gauge_without_domain) {
  fake_tool_runner tools;
  on_registry(tools, GO_IOS_FAILURE);
  on_gas_gauge(tools, answer::out(GAS_GAUGE_XML));
  on_domain(tools, answer::err("ERROR: No device found!\n", 255));
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.measured_value, "Salute 86% — 0% (non in carica) — Cicli 512");
  EXPECT_EQ(r.raw["level_pct"], 0);
  EXPECT_EQ(r.raw["is_charging"], false);
}

TEST(run_battery_health, lockdown_fallback) {
  fake_tool_runner tools;
  on_registry(tools, GO_IOS_FAILURE);
  on_gas_gauge(tools, answer::out("<plist><dict><key>Status</key><string>Failure</string></dict></plist>"));
  on_domain(tools, answer::out(BATTERY_DOMAIN));
  test_support::log_capture logs;
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.measured_value, "85% (non in carica)");
  EXPECT_EQ(r.raw["source"], "lockdown");
  EXPECT_THAT(logs.messages(spdlog::level::warn, "zavrik_agent::tests::battery"),
              ElementsAre("battery_health: GasGauge non disponibile per U1, fallback a lockdown"));
}

// A gauge without a design capacity knows nothing of the battery's health: the test goes on
// to the lockdown domain, as when GasGauge does not answer.
TEST(run_battery_health, gas_gauge_without_design_capacity_falls_to_lockdown) {
  std::string no_design = GAS_GAUGE_XML;
  no_design.replace(no_design.find("<integer>3110</integer>"), 23, "<integer>0</integer>");
  fake_tool_runner tools;
  on_registry(tools, GO_IOS_FAILURE);
  on_gas_gauge(tools, answer::out(no_design));
  on_domain(tools, answer::out(BATTERY_DOMAIN));
  test_support::log_capture logs;
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.status, TestStatus::pass);
  EXPECT_EQ(r.measured_value, "85% (non in carica)");
  EXPECT_EQ(r.expected_value, std::nullopt);
  EXPECT_EQ(r.raw["source"], "lockdown");
  EXPECT_THAT(logs.messages(spdlog::level::warn, "zavrik_agent::tests::battery"),
              ElementsAre("battery_health: GasGauge non disponibile per U1, fallback a lockdown"));
  EXPECT_EQ(tools.calls_of("ideviceinfo").size(), 1u) << "the domain is read once, for its own result";
}

TEST(run_battery_health, skip_when_no_source_answers) {
  // The domain answers, but "85%" does not parse: no reading from any source.
  fake_tool_runner tools;
  on_registry(tools, GO_IOS_FAILURE);
  on_gas_gauge(tools, answer::missing());
  on_domain(tools, answer::out("BatteryCurrentCapacity: 85%\n"));
  test_support::log_capture logs;
  auto r = test_support::run_async(run_battery_health("U1", tools));
  EXPECT_EQ(r.test_code, "battery_health");
  EXPECT_EQ(r.status, TestStatus::skip);
  EXPECT_EQ(r.measured_value, std::nullopt);
  EXPECT_EQ(r.expected_value, std::nullopt);
  EXPECT_EQ(core::to_json_text(r.raw), R"({"reason":"Device non paired o strumenti non installati","udid":"U1"})");
  EXPECT_THAT(logs.messages(spdlog::level::warn, "zavrik_agent::tests::battery"),
              ElementsAre("battery_health: GasGauge non disponibile per U1, fallback a lockdown",
                          "battery_health: nessun dato disponibile per U1"));
}

}  // namespace
}  // namespace zavrik_agent::tests::battery
