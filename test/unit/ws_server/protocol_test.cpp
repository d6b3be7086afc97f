/*
 * Pins the wire-level helpers of the dashboard protocol. text_field accepts only JSON string
 * values, and u32_field only non-negative integers, keeping their low 32 bits. The fixed frames
 * are checked as exact text, the origin check as a table of accepted and refused headers, and the
 * companion test codes as an exact set.
 */
#include "ws_server/protocol.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ws_server/phone_tasks/on_phone_tests.hpp"
#include "ws_server/origin.hpp"

namespace zavrik_agent::ws_server {
namespace {

// Null, a number, an object, a missing key and a non-object frame all give "", the same as an
// empty string. A caller therefore cannot tell an empty udid from an absent one.
TEST(text_field, only_json_strings_count) {
  struct row {
    const char* frame;
    const char* expected;
  } rows[] = {
      {R"({"udid":"abc"})", "abc"},
      {R"({"udid":""})", ""},
      {R"({"udid":null})", ""},
      {R"({"udid":42})", ""},
      {R"({"udid":{"x":"y"}})", ""},
      {R"({"other":"abc"})", ""},
      {R"(["udid","abc"])", ""},
      {R"("udid")", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_field(json::parse(r.frame), "udid"), r.expected) << r.frame;
  }
}

// Worked cases: 4294967306 is 2^32 + 10, so it keeps 10, and 2^64 − 1 keeps all ones, 4294967295.
// Strings, negatives, booleans and floats are refused, even 30.0.
TEST(number_field, low_thirty_two_bits_of_non_negative_integers) {
  struct row {
    const char* frame;
    std::optional<std::uint32_t> expected;
  } rows[] = {
      {R"({"timeout":45})", 45},
      {R"({"timeout":0})", 0},
      {R"({"timeout":4294967306})", 10},  // 2^32 + 10
      {R"({"timeout":18446744073709551615})", 4294967295u},
      {R"({"timeout":"60"})", std::nullopt},
      {R"({"timeout":-5})", std::nullopt},
      {R"({"timeout":12.5})", std::nullopt},
      {R"({"timeout":30.0})", std::nullopt},
      {R"({"timeout":18446744073709551616})", std::nullopt},  // beyond 64 bits: a float
      {R"({"timeout":true})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(u32_field(json::parse(r.frame), "timeout"), r.expected) << r.frame;
  }
}

TEST(frames, text_forms_as_the_dashboard_reads_them) {
  // The expected texts list keys alphabetically: agent_version, platform, type.
  EXPECT_EQ(core::to_json_text(auth_ok_frame()), R"({"agent_version":"0.1.0","platform":"macos","type":"auth_ok"})");
  EXPECT_EQ(core::to_json_text(auth_error_frame()), R"({"reason":"invalid_token","type":"auth_error"})");
  EXPECT_EQ(core::to_json_text(pong_frame()), R"({"type":"pong"})");
  // The reason is kept as given, trailing space included, which is the form an empty unknown type
  // produces.
  EXPECT_EQ(core::to_json_text(error_frame("unknown command: ")), R"({"reason":"unknown command: ","type":"error"})");
  EXPECT_EQ(core::to_json_text(install_error_frame("", "e")), R"({"error":"e","type":"install_error","udid":""})");
}

TEST(origin_rule, exact_match_or_no_readable_header) {
  // Entries are compared as written, so the third one only matches with its trailing slash.
  std::vector<std::string> allowed = {"http://localhost:5173", "http://127.0.0.1:5173", "https://dash.example/"};
  struct row {
    std::optional<std::string> origin;
    bool accepted;
  } rows[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"http://LOCALHOST:5173", false},
      {"http://localhost:5173/", false},
      {"http://localhost", false},
      {"", false},
      {"https://dash.example/", true},
      {"https://dash.example", false},
      {std::string("http://\x80host"), true},  // not visible ASCII: as if absent
      {std::string("http://a\x01"), true},
      {"http://evil.example\tx", false},  // tab is allowed text, so it is compared
  };
  for (const auto& r : rows) {
    // The string_view points into the row, which outlives the call.
    std::optional<std::string_view> v;
    if (r.origin) v = *r.origin;
    EXPECT_EQ(origin_allowed(v, allowed), r.accepted) << (r.origin ? *r.origin : "<none>");
  }
}

TEST(companion_codes, membership_is_exact) {
  // The whole list, written out: a misspelt, missing or extra code shows here.
  const std::set<std::string> expected = {
      "lcd_colors",      "dead_pixels",          "backlight",           "touch_grid",
      "buttons",         "vibration",            "force_touch",         "accelerometer",
      "gyroscope",       "proximity",            "ambient_light",       "earpiece",
      "speaker_bottom",  "microphone",           "headphone_jack",      "audio_channels",
      "camera_detect",   "camera_front",         "camera_back_wide",    "camera_back_ultrawide",
      "camera_back_telephoto", "flash",          "autofocus_back_wide", "autofocus_back_ultrawide",
      "autofocus_back_telephoto", "face_id",     "touch_id",            "wifi",
      "bluetooth",       "gps",                  "nfc",                 "sim_reader",
      "voice_call"};
  // The hand-written set is checked first, so a typo that merged two codes cannot pass unnoticed.
  ASSERT_EQ(expected.size(), 33u);
  // A set comparison catches wrong, missing or extra codes, but it collapses duplicates. The size
  // check on the array itself catches a code listed twice.
  const std::set<std::string> listed(std::begin(COMPANION_TEST_CODES), std::end(COMPANION_TEST_CODES));
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(std::size(COMPANION_TEST_CODES), 33u) << "no code twice";
  for (const auto& code : expected) EXPECT_TRUE(is_companion_test(code)) << code;
  EXPECT_TRUE(is_companion_test("wifi"));
  EXPECT_TRUE(is_companion_test("voice_call"));
  // Membership is case-sensitive and does not trim, and a known command name such as "device_info"
  // is not a companion code.
  EXPECT_FALSE(is_companion_test("WiFi"));
  EXPECT_FALSE(is_companion_test("wifi "));
  EXPECT_FALSE(is_companion_test("device_info"));
}

}  // namespace
}  // namespace zavrik_agent::ws_server
