#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent::core {
namespace {

using namespace std::literals;

// U+FFFD as UTF-8.
#define R "\xef\xbf\xbd"

struct lossy_case {
  std::string_view input;
  std::string_view expected;  // Python's bytes.decode("utf-8", "replace"), re-encoded
};

TEST(lossy_utf8, matches_python_replace_decoding) {
  const lossy_case cases[] = {
      {""sv, ""sv},
      {"plain ascii"sv, "plain ascii"sv},
      {"caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x98\x80"sv, "caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x98\x80"sv},
      {"\x00mid\x00"sv, "\x00mid\x00"sv},
      {"\xef\xbf\xbd"sv, R ""sv},
      {"\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},  // U+10FFFF, the last code point
      // Stray continuation bytes: one replacement each.
      {"\x80"sv, R ""sv},
      {"\xbf\x80"sv, R R ""sv},
      // Overlong forms: the lead byte can never start a valid sequence, so every byte is replaced.
      {"\xc0\xaf"sv, R R ""sv},
      {"\xc1\xbf"sv, R R ""sv},
      {"\xe0\x80\xaf"sv, R R R ""sv},
      {"\xe0\x9f\xbf"sv, R R R ""sv},
      {"\xf0\x80\x80\xaf"sv, R R R R ""sv},
      {"\xf0\x8f\xbf\xbf"sv, R R R R ""sv},
      // Surrogates, alone and as a pair.
      {"\xed\xa0\x80"sv, R R R ""sv},
      {"\xed\xbf\xbf"sv, R R R ""sv},
      {"\xed\xa0\x80\xed\xb0\x80"sv, R R R R R R ""sv},
      // Truncated sequences: the maximal valid prefix becomes one replacement.
      {"\xc3"sv, R ""sv},
      {"a\xc3"sv, "a" R ""sv},
      {"\xe2\x82"sv, R ""sv},
      {"\xe2\x82z"sv, R "z"sv},
      {"\xf0\x9f"sv, R ""sv},
      {"\xf0\x9f\x98"sv, R ""sv},
      {"\xf0\x9f\x98!"sv, R "!"sv},
      {"\xe2\x82\xac\xe2\x82"sv, "\xe2\x82\xac" R ""sv},
      {"\xe2(\xa1"sv, R "(" R ""sv},
      {"\xc3("sv, R "("sv},
      // Beyond U+10FFFF and bytes that never occur.
      {"\xf4\x90\x80\x80"sv, R R R R ""sv},
      {"\xf5\x80\x80\x80"sv, R R R R ""sv},
      {"\xf8\x88\x80\x80\x80"sv, R R R R R ""sv},
      {"\xfe\xff"sv, R R ""sv},
      {"ok\xff\xfeok"sv, "ok" R R "ok"sv},
  };
  for (const auto& c : cases) {
    std::string out = lossy_utf8(c.input);
    EXPECT_EQ(out, c.expected) << "input bytes: " << testing::PrintToString(std::string(c.input));
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_valid_utf8(c.input), out == c.input) << testing::PrintToString(std::string(c.input));
  }
}

TEST(trim, removes_unicode_white_space_only) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f x \t\r\n\v\f ", "x"},
      {"\xc2\xa0value\xc2\xa0", "value"},                   // U+00A0 no-break space
      {"\xe3\x80\x80value\xe3\x80\x80", "value"},           // U+3000 ideographic space
      {"\xe2\x80\xa8\xe2\x80\x83" "a b\xe2\x80\xaf", "a b"},  // U+2028, U+2003, U+202F
      {"\xc2\x85" "x\xe1\x9a\x80", "x"},                      // U+0085, U+1680
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                     // nor is the BOM
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},
      {"a \xc2\xa0 b", "a \xc2\xa0 b"},                        // inner space stays
      // Invalid bytes stop the trimming instead of being eaten or crashing.
      {" \xff ", "\xff"},
      {" \xc2", "\xc2"},
      {"\xa0 x", "\xa0 x"},                                    // a lone continuation byte is not U+00A0
      {"x \xa0", "x \xa0"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(trim(in), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(split_lines, splits_at_line_feed_dropping_a_carriage_return_before_it) {
  using lines = std::vector<std::string_view>;
  const std::pair<std::string_view, lines> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\r\nb", {"a\r", "b"}},  // only the one "\r" right before "\n" goes
      {"a\rb", {"a\rb"}},          // a lone "\r" is no line end
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(split_lines(in), expected) << testing::PrintToString(std::string(in));
  }
}

TEST(parse_numbers, unsigned_32_bit) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"1234", 1234u},
      {"+5", 5u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_u32(in), expected) << '"' << in << '"';
}

TEST(parse_numbers, unsigned_and_signed_64_bit) {
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("+0"), 0u);
  EXPECT_EQ(parse_u64("-1"), std::nullopt);

  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"-+5", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" -5", std::nullopt},
      {"5-", std::nullopt},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(parse_i64(in), expected) << '"' << in << '"';
}

TEST(split_value_line, splits_at_the_first_colon_space) {
  using kv = std::pair<std::string_view, std::string_view>;
  const std::pair<std::string_view, std::optional<kv>> cases[] = {
      {"ProductType: iPhone14,2", kv{"ProductType", "iPhone14,2"}},
      {"  Key :  spaced value \r", kv{"Key", "spaced value"}},
      {"Time: 12: 30", kv{"Time", "12: 30"}},
      {"Url: http://x", kv{"Url", "http://x"}},
      {"Empty: ", kv{"Empty", ""}},
      {": value", kv{"", "value"}},
      {"Key:value", std::nullopt},
      {"Key:", std::nullopt},
      {"no separator", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(split_value_line(in), expected) << '"' << in << '"';
  }
}

TEST(debug_quoted, escapes_as_a_debug_print_of_a_string) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"com.apple.mobile.lockdown", "\"com.apple.mobile.lockdown\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"x\0y"sv, "\"x\\0y\""},
      {"\x01\x0f\x10\x1f\x7f", "\"\\u{1}\\u{f}\\u{10}\\u{1f}\\u{7f}\""},
      {"' ~ caff\xc3\xa8 \xff", "\"' ~ caff\xc3\xa8 \xff\""},  // other bytes pass as they are
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(debug_quoted(in), expected) << testing::PrintToString(std::string(in));
  }
}

// Outside text in a log line: nothing in it may end the line or reach the terminal as a control.
TEST(log_safe, escapes_what_could_forge_a_line_or_drive_a_terminal) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"run_test", "run_test"},
      {"a\"b\\c 'd'", "a\"b\\c 'd'"},  // quotes and backslashes stay: only controls are escaped
      {"x\n2026-01-01T00:00:00.000000Z ERROR zavrik_agent::x: forged",
       "x\\n2026-01-01T00:00:00.000000Z ERROR zavrik_agent::x: forged"},
      {"\r\n\t", "\\r\\n\\t"},
      {"x\0y"sv, "x\\0y"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xc2\x85\xc2\x9b" "2J", "\\u{85}\\u{9b}2J"},      // C1: NEL and the 8-bit CSI
      {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u{80}|\\u{9f}|\xc2\xa0"},  // C1's two ends; the no-break space after it is text
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},  // line and paragraph separators
      {"caff\xc3\xa8 \xe2\x80\x94 \xf0\x9f\x93\xb1", "caff\xc3\xa8 \xe2\x80\x94 \xf0\x9f\x93\xb1"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                  // a real U+FFFD is text
      {"a\xff" "b\xc3", "a\\x{ff}b\\x{c3}"},             // bytes that are not UTF-8
      {"\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},          // an encoded surrogate
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(log_safe(in), expected) << testing::PrintToString(std::string(in));
  }
}

// A log line carries a bounded piece of outside text, never half a character, and says how long
// the whole was.
TEST(log_safe, a_long_text_keeps_its_first_kilobyte_and_its_length) {
  const std::string a1021(1021, 'a'), a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  const std::string more = "\xe2\x80\xa6 (";
  const std::pair<std::string, std::string> cases[] = {
      {a1024, a1024},                                                   // at the bound: whole
      {a1024 + "b", a1024 + more + "1025 byte)"},
      {a1023 + "\xc3\xa9", a1023 + more + "1025 byte)"},               // é would straddle the bound
      {a1022 + "\xc3\xa9" "b", a1022 + "\xc3\xa9" + more + "1025 byte)"},  // é ends at it
      {a1021 + "\xf0\x9f\x93\xb1", a1021 + more + "1025 byte)"},       // a four-byte character
      {std::string(1020, 'a') + std::string(6, '\x80'),                 // bytes that lead nowhere
       std::string(1020, 'a') + "\\x{80}\\x{80}\\x{80}\\x{80}" + more + "1026 byte)"},
      {std::string(1025, '\n'), [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\\n";
         return s;
       }() + more + "1025 byte)"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(log_safe(in), expected) << in.size();
  const std::string huge(40'000'000, 'x');
  EXPECT_EQ(log_safe(huge), std::string(1024, 'x') + more + "40000000 byte)");
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += next_scalar(text, pos);
  return out;
}

struct decode_case {
  std::string_view bytes;
  std::u32string scalars;
};

TEST(next_scalar, decodes_and_replaces_maximal_invalid_subparts) {
  const decode_case cases[] = {
      {"abc", U"abc"},
      {"\xc3\x9f", U"\u00df"},
      {"\xe2\x80\x94", U"\u2014"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
      {"\x80", U"\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},          // overlong lead
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},  // overlong: E0 needs A0..BF next
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x80" "a", U"\uFFFDa"},            // truncated sequence is one replacement
      {"\xe2\x80", U"\uFFFD"},
      {"\xf0\x9f\x98", U"\uFFFD"},
      {"\xff" "b", U"\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.scalars) << testing::PrintToString(std::string(c.bytes));
  EXPECT_EQ(scalar_count("\xc3\xa9t\xe2\x80"), 3u);
  EXPECT_EQ(scalar_count(""), 0u);
}

TEST(append_utf8, encodes_every_length) {
  for (char32_t c : {U'A', U'\u00e9', U'\u2014', U'\U0001F600', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, c);
    std::size_t pos = 0;
    EXPECT_EQ(next_scalar(bytes, pos), c);
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(hex_lower, two_lower_case_digits_per_byte) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace zavrik_agent::core
