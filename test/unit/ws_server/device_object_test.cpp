/*
 * Pins device_object, the JSON form of a DeviceInfo record. It checks all 24 keys with nulls for
 * absent optionals, the optional removal of needs_pairing, exact widening of the float fields, and
 * null for non-finite floats.
 */
#include "ws_server/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zavrik_agent::ws_server {
namespace {

// The device object as the dashboard reads it: every key present, absent optionals as
// null, keys in byte order.
TEST(device_object, fresh_record_carries_all_keys_with_nulls) {
  // A record built from only a UDID shows the defaults: os_version unknown, model iPhone,
  // activated true and battery_level 0.0.
  const DeviceInfo d("U1");
  EXPECT_EQ(core::to_json_text(device_object(d)),
            R"({"activated":true,"baseband_version":"","battery_cycle_count":null,)"
            R"("battery_design_capacity_mah":null,"battery_health_pct":null,"battery_level":0.0,)"
            R"("battery_manufacture_year":null,"battery_serial":null,"bluetooth_address":"","color":"",)"
            R"("companion_installed":false,"developer_mode_enabled":null,"device_name":"","fmip_locked":false,)"
            R"("imei":"","model":"iPhone","model_number":"","needs_pairing":false,"os_version":"unknown",)"
            R"("platform":"ios","region":"","serial_number":"","udid":"U1","wifi_address":""})");
  EXPECT_EQ(device_object(d).size(), 24u);

  // The connect event leaves out needs_pairing and nothing else.
  auto without = device_object(d, false);
  // Passing false removes exactly one key: 24 keys become 23, and what remains equals the full
  // object minus needs_pairing.
  EXPECT_EQ(without.size(), 23u);
  EXPECT_FALSE(without.contains("needs_pairing"));
  auto with = device_object(d);
  with.erase("needs_pairing");
  EXPECT_EQ(without, with);
}

TEST(device_object, values_of_a_full_record) {
  DeviceInfo d("U1");
  d.battery_level = 0.85f;
  d.battery_health_pct = 89.99f;
  // -1 is emitted as is rather than turned into null.
  d.battery_cycle_count = -1;
  d.battery_design_capacity_mah = 3279;
  d.developer_mode_enabled = false;
  d.battery_serial = "F8Y0215ABCD1234";
  d.battery_manufacture_year = 2020;
  d.needs_pairing = true;
  auto j = device_object(d);
  // 32-bit floats widened exactly, not re-read from their short decimal form.
  EXPECT_EQ(core::to_json_text(j["battery_level"]), "0.8500000238418579");
  EXPECT_EQ(core::to_json_text(j["battery_health_pct"]), "89.98999786376953");
  EXPECT_EQ(core::to_json_text(j["battery_cycle_count"]), "-1");
  EXPECT_EQ(core::to_json_text(j["battery_design_capacity_mah"]), "3279");
  EXPECT_EQ(core::to_json_text(j["developer_mode_enabled"]), "false");
  EXPECT_EQ(core::to_json_text(j["battery_serial"]), R"("F8Y0215ABCD1234")");
  EXPECT_EQ(core::to_json_text(j["battery_manufacture_year"]), "2020");
  EXPECT_EQ(core::to_json_text(j["needs_pairing"]), "true");

  d.battery_level = 1.0f;
  // A whole-number float still prints with its fraction, as 1.0 and not 1.
  EXPECT_EQ(core::to_json_text(device_object(d)["battery_level"]), "1.0");
}

TEST(device_object, non_finite_floats_are_null) {
  const float cases[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
  // NaN and both infinities have no JSON form, so each of them must come out as null in both float
  // fields.
  for (float v : cases) {
    DeviceInfo d("U1");
    d.battery_level = v;
    d.battery_health_pct = v;
    auto j = device_object(d);
    EXPECT_TRUE(j.at("battery_level").is_null()) << v;
    EXPECT_TRUE(j.at("battery_health_pct").is_null()) << v;
  }
}

}  // namespace
}  // namespace zavrik_agent::ws_server
