#include "core/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavrik_agent::core {
namespace {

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

TEST(to_lower_full, maps_every_scalar_with_its_full_mapping) {
  EXPECT_EQ(to_lower_full("ABC xyz 123"), "abc xyz 123");
  EXPECT_EQ(to_lower_full("ÀÉÎÕÜ ÆØÅ"), "àéîõü æøå");
  EXPECT_EQ(to_lower_full("İ"), "i\xcc\x87");
  EXPECT_EQ(to_lower_full("ΑΒΓ АБВ"), "αβγ абв");
  EXPECT_EQ(to_lower_full("\xe2\x84\xaa"), "k") << "the Kelvin sign";
  EXPECT_EQ(to_lower_full("𐐀"), "𐐨") << "outside the basic plane";
  EXPECT_EQ(to_lower_full("ß ſ \xef\xbf\xbd"), "ß ſ \xef\xbf\xbd");
}

// A capital sigma is final after a cased letter when no cased letter follows, with the marks
// and apostrophes inside words skipped on both sides.
TEST(to_lower_full, a_capital_sigma_that_ends_a_word_is_final) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΟΦΟΣ.", "οδος σοφος."},   // a word's first sigma is not final
      {"ΑΣΑ", "ασα"},                              // inside a word
      {"Σ", "σ"},                                   // alone: nothing cased before it
      {" Σ ", " σ "},
      {"ΑΣ'", "ας'"},                         // an apostrophe is ignorable after it
      {"ΑΣ'Α", "ασ'α"},                            // and before a letter that follows
      {"Α'Σ", "α'ς"},                         // and before it
      {"Α\xcc\x81Σ", "α\xcc\x81ς"},             // a combining accent between
      {"AΣ1", "aς" "1"},                      // a digit is not cased
      {"ΑΣΣ", "ασς"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(to_lower_full(in), expected) << in;
}

}  // namespace
}  // namespace zavrik_agent::core
