#include "tests/component_check/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavrik_agent::tests::component_check {
namespace {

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

TEST(is_uppercase, follows_the_uppercase_property) {
  for (char32_t c : {U'A', U'Z', U'\u00c0', U'\u0100', U'\u0391', U'\u0410', U'\u1e9e', U'\u2160', U'\u24b6',
                     U'\uff21', U'\U00010400', U'\U0001D400', U'\U0001F130'}) {
    EXPECT_TRUE(is_uppercase(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U'0', U'-', U' ', U'\u00df', U'\u0101', U'\u01c5', U'\u24d0', U'\u2170',
                     U'\u4e2d', U'\U00010428', U'\uFFFD', U'\U0010FFFF'}) {
    EXPECT_FALSE(is_uppercase(c)) << static_cast<std::uint32_t>(c);
  }
}

struct upper_case_row {
  char32_t c;
  std::string_view upper;
};

TEST(to_upper_full, simple_and_multi_character_mappings) {
  const upper_case_row cases[] = {
      {U'a', "A"},
      {U'A', "A"},
      {U'1', "1"},
      {U'\u00e9', "\xc3\x89"},                 // é -> É
      {U'\u00ff', "\xc5\xb8"},                 // ÿ -> Ÿ
      {U'\u0101', "\xc4\x80"},                 // ā -> Ā (alternating run)
      {U'\u0100', "\xc4\x80"},
      {U'\u00df', "SS"},
      {U'\ufb01', "FI"},
      {U'\ufb03', "FFI"},
      {U'\u0149', "\xca\xbc" "N"},             // ŉ -> ʼN
      {U'\u0390', "\xce\x99\xcc\x88\xcc\x81"},  // ΐ -> three characters
      {U'\u01c5', "\xc7\x84"},                 // ǅ -> Ǆ
      {U'\u03c2', "\xce\xa3"},                 // final sigma
      {U'\u24d0', "\xe2\x92\xb6"},             // ⓐ -> Ⓐ
      {U'\U00010428', "\xf0\x90\x90\x80"},     // Deseret
      {U'\u4e2d', "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.c), c.upper) << static_cast<std::uint32_t>(c.c);
}

}  // namespace
}  // namespace zavrik_agent::tests::component_check
