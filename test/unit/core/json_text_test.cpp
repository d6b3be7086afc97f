#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zavrik_agent::core {
namespace {

TEST(to_json_text, compact_with_keys_in_byte_order_at_every_depth) {
  json frame = {{"b", 1}, {"a", {{"d", json_number(0.0)}, {"c", json_number(0.85f)}}}};
  EXPECT_EQ(to_json_text(frame), R"({"a":{"c":0.8500000238418579,"d":0.0},"b":1})");

  // Byte order, not locale or case-folded order: upper case and "_" sort before lower case.
  json keys = {{"type", "x"}, {"Zeta", 1}, {"_u", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"aa", 5}};
  EXPECT_EQ(to_json_text(keys), "{\"Zeta\":1,\"_u\":2,\"a\":3,\"aa\":5,\"type\":\"x\",\"\xc3\xa9\":4}");

  json nested = json::array({json{{"y", json::array({json{{"q", 1}, {"p", 2}}})}, {"x", nullptr}}});
  EXPECT_EQ(to_json_text(nested), R"([{"x":null,"y":[{"p":2,"q":1}]}])");
}

TEST(to_json_text, number_forms) {
  struct number_case {
    json value;
    const char* text;
  };
  const number_case cases[] = {
      {json_number(0.0), "0.0"},
      {json_number(80.0), "80.0"},
      {json_number(1.0), "1.0"},
      {json_number(0.5f), "0.5"},
      {json_number(0.85f), "0.8500000238418579"},
      {json_number(0.1), "0.1"},
      {json_number(-2.5), "-2.5"},
      {json_number(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json_number(std::numeric_limits<double>::infinity()), "null"},
      {json_number(-std::numeric_limits<double>::infinity()), "null"},
      {json_number(std::numeric_limits<float>::quiet_NaN()), "null"},
      {json_number(std::numeric_limits<float>::infinity()), "null"},
      {json(42), "42"},
      {json(-7), "-7"},
      {json(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);

  // Large and tiny doubles read back to the same value and keep a fraction or an exponent.
  for (double d : {1e300, 1e16, 5e-324, 123456789.125}) {
    std::string text = to_json_text(json_number(d));
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    auto back = parse_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

// Every double as the shortest text that reads back to it: an exponent without "+" or leading
// zeros, the plain form where it is used today, always with a fraction or an exponent.
TEST(to_json_text, doubles_in_their_shortest_round_trip_form) {
  const std::pair<double, const char*> cases[] = {
      {1e-7, "1e-7"},
      {1e15, "1e15"},
      {-1e-7, "-1e-7"},
      {-1e15, "-1e15"},
      {1e-10, "1e-10"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1.2345e-100, "1.2345e-100"},
      {2.5e-5, "2.5e-5"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},  // the smallest normal
      {5e-324, "5e-324"},                                      // the smallest subnormal
      {-4.9406564584124654e-320, "-4.9407e-320"},            // a subnormal with digits
      {4e16, "4e16"},                                          // an integer stored as a double
      {9007199254740993.0, "9.007199254740992e15"},            // 2^53 + 1 is no double: 2^53
      {123456789.0, "123456789.0"},
      {1e14, "100000000000000.0"},
      {80.0, "80.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [d, expected] : cases) {
    const std::string text = to_json_text(json_number(d));
    EXPECT_EQ(text, expected) << d;
    auto back = parse_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(d)) << text;
  }
  // Inside a frame: an exponent in a string, and true and false, are left as they are.
  json frame = {{"a", "x1e+05 e-07"}, {"b", true}, {"c", false}, {"d", json::array({1e-7, 1e+20, 7})},
                {"e\\\"1e+05", 2e-8}};
  EXPECT_EQ(to_json_text(frame),
            R"({"a":"x1e+05 e-07","b":true,"c":false,"d":[1e-7,1e20,7],"e\\\"1e+05":2e-8})");
  // A string that ends in an escaped backslash still ends there.
  EXPECT_EQ(to_json_text(json{{"k\\", 2e-8}, {"l", "\\\"0.50000000000000001\\"}, {"m", 0.1}}),
            R"({"k\\":2e-8,"l":"\\\"0.50000000000000001\\","m":0.1})");
}

// The shortest significant digits that read back to `d` (finite, not zero, not a power of
// two), nearest to it among equally short ones: the first precision whose correctly rounded
// text reads back. Reading back works for every precision from there on, so the search halves.
// (A power of two has a narrower gap below it, where the nearest text can miss while one above
// still reads back; those are checked by hand.)
std::string oracle_digits(double d) {
  char buf[64];
  auto text_at = [&](int digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, d);
    return std::strtod(buf, nullptr) == d;
  };
  // Most doubles need 16 or 17 digits: try 15 first, to halve the search.
  int lo = 1, hi = 17;
  if (text_at(15)) hi = 15; else lo = 16;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (text_at(mid)) hi = mid; else lo = mid + 1;
  }
  text_at(lo);
  std::string digits;
  for (const char* c = buf; *c && *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') digits += *c;
  }
  return digits;
}

// The significant digits of a number's text: no sign, point, exponent, leading or trailing zero.
std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

TEST(to_json_text, digits_are_the_shortest_that_read_back) {
  // Where the writer's own digits were longer than needed, or the last one off among equally
  // short texts; and powers of two, whose gap below is narrower than above.
  const std::pair<double, const char*> cases[] = {
      {2240.0 / 2466.0 * 100.0, "90.8353609083536"},
      {-6.3855518822525504e16, "-6.38555188225255e16"},
      {115370214240577.37, "115370214240577.38"},         // as short, and nearer
      {-2.3338815914011053e-190, "-2.3338815914011052e-190"},
      {1.152921504606847e18, "1.152921504606847e18"},   // 2^60
      {8.98846567431158e307, "8.98846567431158e307"},   // 2^1023
      {7.888609052210118e-31, "7.888609052210118e-31"},  // 2^-100
      {1.8014398509481984e16, "1.8014398509481984e16"},  // 2^54
  };
  for (const auto& [d, expected] : cases) EXPECT_EQ(to_json_text(json_number(d)), expected) << expected;
  EXPECT_EQ(to_json_text(json{{"health_pct", json_number(2240.0 / 2466.0 * 100.0)}}), R"({"health_pct":90.8353609083536})");

  // Random bit patterns cover every magnitude; health figures are what the frames mostly carry.
  // All in one array, which also checks that each number of a long text keeps its place.
  std::vector<double> values;
  std::mt19937_64 random(20261217);
  while (values.size() < 300000) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    const std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    if (std::isfinite(d) && d != 0 && significand != 0) values.push_back(d);
  }
  for (int design = 1000; design <= 5000; design += 37) {
    for (int full = design / 2; full <= design; full += 11) values.push_back(full * 100.0 / design);
    for (int full = design / 2; full <= design; full += 11) values.push_back(static_cast<double>(full) / design * 100.0);
  }
  json array = json::array();
  for (double d : values) array.push_back(d);
  const std::string text = to_json_text(array);
  ASSERT_TRUE(text.starts_with('[') && text.ends_with(']'));

  std::size_t at = 1, index = 0, wrong = 0;
  for (; index < values.size() && at < text.size(); ++index) {
    const std::size_t comma = std::min(text.find(',', at), text.size() - 1);
    const std::string token = text.substr(at, comma - at);
    at = comma + 1;
    const double d = values[index];
    const bool reads_back = std::strtod(token.c_str(), nullptr) == d;
    const bool shortest = digits_of(token) == oracle_digits(d);
    const bool has_form = token.find_first_of(".e") != std::string::npos;
    if (!(reads_back && shortest && has_form) && ++wrong <= 10) {
      ADD_FAILURE() << "value " << index << ": " << token << ", shortest digits " << oracle_digits(d);
    }
  }
  EXPECT_EQ(index, values.size()) << "one number per value";
  EXPECT_EQ(wrong, 0u);
}

TEST(to_json_text, string_escaping) {
  const std::pair<std::string, const char*> cases[] = {
      {"\xc3\xa9", "\"\xc3\xa9\""},                // UTF-8 written as is
      {"\xe2\x80\x94 \xf0\x9f\x98\x80", "\"\xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\x01", "\"\\u0001\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1f", "\"\\u001f\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {"/", "\"/\""},                             // no needless escapes
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // invalid UTF-8 is replaced, not thrown
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(to_json_text(json(in)), expected) << testing::PrintToString(in);
  }
  // Keys are strings too.
  EXPECT_EQ(to_json_text(json{{"k\x01", "\xc3\xa9"}}), "{\"k\\u0001\":\"\xc3\xa9\"}");
}

TEST(json_optional, absent_is_null_and_floats_are_widened) {
  EXPECT_EQ(to_json_text(json_optional(std::optional<float>{})), "null");
  EXPECT_EQ(to_json_text(json_optional(std::optional<float>{0.85f})), "0.8500000238418579");
  EXPECT_EQ(to_json_text(json_optional(std::optional<double>{std::nan("")})), "null");
  EXPECT_EQ(to_json_text(json_optional(std::optional<std::uint32_t>{7})), "7");
  EXPECT_EQ(to_json_text(json_optional(std::optional<std::string>{"x"})), "\"x\"");
  EXPECT_EQ(to_json_text(json_optional(std::optional<std::string>{})), "null");
}

TEST(parse_json, rejects_invalid_text_without_throwing) {
  const char* invalid[] = {
      "", " ", "{", "{\"a\":}", "{} x", "{}{}", "[1,]", "{'a':1}", "nul", "\"\xff\"", "01",
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_json(text)) << testing::PrintToString(std::string(text));
  // A NUL byte is not the end of the text.
  EXPECT_FALSE(parse_json(std::string_view("{}\0", 3)));
  EXPECT_FALSE(parse_json(std::string_view("{\"type\":\"ping\"}\0junk", 20)));
  // A byte-order mark is text before the value.
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{\"DeveloperModeEnabled\":true}"));

  auto v = parse_json(" {\"type\":\"auth\",\"token\":\"t\"} \n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["type"], "auth");
  EXPECT_TRUE(parse_json("null"));
  EXPECT_TRUE(parse_json("\"\\u00e9\""));
}

TEST(parse_json, deep_nesting_neither_crashes_nor_overflows) {
  // A hostile frame: refused before it is built, never recursed into.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_json(deep));
  deep += std::string(100000, ']');
  auto v = parse_json(deep);
  EXPECT_FALSE(v);
}

// Each level costs the parser an allocation, so depth is bounded: nesting past MAX_JSON_DEPTH
// is refused as text that is not JSON is. Brackets inside strings are text, not levels.
TEST(parse_json, nesting_is_bounded_by_the_depth_of_arrays_and_objects) {
  const auto nested = [](std::size_t levels, std::string inner = "") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += inner.empty() ? "1" : inner;
    for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  const struct {
    std::string text;
    bool parsed;
  } rows[] = {
      {nested(MAX_JSON_DEPTH), true},
      {nested(MAX_JSON_DEPTH + 1), false},
      {nested(MAX_JSON_DEPTH, "\"[[[{{{\""), true},
      {nested(MAX_JSON_DEPTH, "\"\\\"[\\\\\""), true},  // "\"[\\": the quote is escaped, the backslash is
      {std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'), true},
      {"[" + std::string(MAX_JSON_DEPTH, '[') + "]" + std::string(MAX_JSON_DEPTH, ']'), false},
      // Flat is not deep: many neighbours at one level.
      {"[" + [] {
         std::string s = "[]";
         for (int i = 0; i < 100000; ++i) s += ",[]";
         return s;
       }() + "]", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_json(r.text).has_value(), r.parsed) << r.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace zavrik_agent::core
