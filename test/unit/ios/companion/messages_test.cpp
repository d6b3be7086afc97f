/*
 * Checks the companion message codec in both directions. serialize_out_msg writes set fields in a
 * fixed key order, leaves unset ones out and fails on text that is not UTF-8. deserialize_in_msg
 * accepts a JSON object or a five-element array and fills an InMsg. It rejects wrong value types,
 * repeated keys, trailing bytes, a byte-order mark and non-object or non-array roots. Each table
 * row is checked on its own, with the input text attached to any failure.
 */
#include "ios/companion/messages.hpp"

#include <gtest/gtest.h>

namespace zavrik_agent::ios::companion {
namespace {

// An unset optional is absent from the text, while an empty password is still written as "". The
// largest 32-bit timeout, 4294967295, is printed in full, and the quote inside the password is
// escaped.
TEST(out_msg, keys_in_declared_order_and_absent_ones_left_out) {
  struct row {
    OutMsg msg;
    const char* text;
  } rows[] = {
      {{.type = "run_test", .test_code = "lcd_colors", .timeout = 30}, R"({"type":"run_test","test_code":"lcd_colors","timeout":30})"},
      {{.type = "run_test", .test_code = "gps", .timeout = 4294967295u, .position = 2, .total = 9},
       R"({"type":"run_test","test_code":"gps","timeout":4294967295,"position":2,"total":9})"},
      {{.type = "apply_wifi", .ssid = "Officina", .password = "p\"w"}, R"({"type":"apply_wifi","ssid":"Officina","password":"p\"w"})"},
      {{.type = "wifi_status_query"}, R"({"type":"wifi_status_query"})"},
      {{.type = "apply_wifi", .ssid = "Caffè", .password = ""}, R"({"type":"apply_wifi","ssid":"Caffè","password":""})"},
  };
  for (const auto& r : rows) {
    auto text = serialize_out_msg(r.msg);
    ASSERT_TRUE(text) << r.text;
    EXPECT_EQ(*text, r.text);
  }
  // "\xFF" is not valid UTF-8, so serializing fails instead of producing text.
  EXPECT_FALSE(serialize_out_msg({.type = "apply_wifi", .ssid = "\xFF", .password = ""}));
}

// In expected the fields are type, test_code, status, progress and raw, in that order. An integer
// progress of 1 reads as 1.0, and an explicit null reads the same as an absent key.
TEST(in_msg, accepted_forms) {
  using raw_map = std::map<std::string, std::string>;
  struct row {
    const char* text;
    InMsg expected;
  } rows[] = {
      {R"({"type":"test_result","test_code":"gps","status":"pass","raw":{"fix":"3d"}})",
       {"test_result", "gps", "pass", std::nullopt, raw_map{{"fix", "3d"}}}},
      {R"({"type":"test_progress","progress":0.5})", {"test_progress", std::nullopt, std::nullopt, 0.5, std::nullopt}},
      {R"({"type":"test_progress","progress":1})", {"test_progress", std::nullopt, std::nullopt, 1.0, std::nullopt}},
      {R"({"type":"x","test_code":null,"status":null,"progress":null,"raw":null})", {"x", {}, {}, {}, {}}},
      // Unknown keys are skipped whatever they hold, nested deeply or not.
      {R"({"extra":[1,{"a":[true,null]}],"type":"t","more":{"raw":5}})", {"t", {}, {}, {}, {}}},
      // Within raw a repeated key keeps its last value.
      {R"({"type":"wifi_status","raw":{"connected":"false","connected":"true"}})",
       {"wifi_status", {}, {}, {}, raw_map{{"connected", "true"}}}},
      // The array form: the five values in order.
      {R"(["test_result","gps","fail",0.25,{"k":"v"}])", {"test_result", "gps", "fail", 0.25, raw_map{{"k", "v"}}}},
      {R"(["wifi_status",null,null,null,null])", {"wifi_status", {}, {}, {}, {}}},
  };
  for (const auto& r : rows) {
    auto got = deserialize_in_msg(r.text);
    ASSERT_TRUE(got) << r.text << ": " << got.error();
    EXPECT_EQ(got->type, r.expected.type) << r.text;
    EXPECT_EQ(got->test_code, r.expected.test_code) << r.text;
    EXPECT_EQ(got->status, r.expected.status) << r.text;
    EXPECT_EQ(got->progress, r.expected.progress) << r.text;
    EXPECT_EQ(got->raw, r.expected.raw) << r.text;
  }
}

// Rejected: a missing or null type, any key repeated (known or not), a wrong value type, raw
// holding anything but strings, arrays of other than five elements, non-container roots, truncated
// JSON, a leading byte-order mark and empty input.
TEST(in_msg, malformed_forms) {
  const char* rows[] = {
      R"({"test_code":"gps"})",                          // no type
      R"({"type":null})",                                 // null type is no type
      R"({"type":"a","type":"b"})",                       // a key given twice
      R"({"type":"a","extra":1,"extra":2})",              // also an unknown one
      R"({"type":5})",
      R"({"type":"t","progress":"0.5"})",
      R"({"type":"t","raw":{"connected":true}})",         // raw holds texts only
      R"({"type":"t","raw":{"n":1}})",
      R"({"type":"t","raw":{"o":{}}})",
      R"({"type":"t","raw":["a"]})",
      R"({"type":"t","status":1})",
      R"({"type":"t","test_code":{}})",
      R"({"type":"t"} {"type":"u"})",                     // text after the object
      R"({"type":"t"}x)",
      R"(["t",null,null,null])",                          // four values
      R"(["t",null,null,null,null,null])",                // six
      R"([])",
      R"("test_result")",
      R"(42)",
      R"(null)",
      R"({"type":"t")",
      "\xEF\xBB\xBF{\"type\":\"t\"}",
      "",
  };
  for (const char* text : rows) EXPECT_FALSE(deserialize_in_msg(text)) << text;
  // The 14-byte view ends with a NUL and an 'x' after the object, so the parse must stop at the
  // view's length and not at the NUL, and then reject those trailing bytes.
  EXPECT_FALSE(deserialize_in_msg(std::string_view("{\"type\":\"t\"}\0x", 14)));
}

// 200000 nested arrays under an unknown key must still parse, with the type read as usual.
TEST(in_msg, deep_nesting_under_an_unknown_key_needs_no_stack) {
  std::string text = R"({"type":"t","deep":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto got = deserialize_in_msg(text);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->type, "t");
}

}  // namespace
}  // namespace zavrik_agent::ios::companion
