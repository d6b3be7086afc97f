#include "ios/installer/progress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zavrik_agent::ios::installer {
namespace {

struct progress_case {
  const char* name;
  std::string line;
  std::optional<float> expected;
};

// ctest lists each case by its name, not by the bytes of the row.
void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

class install_progress_fraction_test : public ::testing::TestWithParam<progress_case> {};

TEST_P(install_progress_fraction_test, fraction) {
  auto got = install_progress_fraction(GetParam().line);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().line;
  if (got) EXPECT_FLOAT_EQ(*got, *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, install_progress_fraction_test,
    ::testing::Values(
        // Lines as ideviceinstaller 1.1 prints them during "-i".
        progress_case{"copying", "Copying 'app.ipa' to device... (45%)", 0.45f},
        progress_case{"install_step", "Install: CreatingStagingDirectory (5%)", 0.05f},
        progress_case{"install_complete", "Install: Complete (100%)", 1.0f},
        progress_case{"zero", "Install: Started (0%)", 0.0f},
        progress_case{"over_100_with_blank", "Install: Overshoot (120 %)", 1.0f},
        progress_case{"negative_clamps_to_zero", "weird (-5%)", 0.0f},
        progress_case{"fraction_digits", "Install: VerifyingApplication (42.5%)", 0.425f},
        progress_case{"plus_sign", "x (+30%)", 0.3f},
        progress_case{"inner_blanks_trimmed", "x (  7\t%)", 0.07f},
        progress_case{"huge_exponent_clamps", "x (1e400%)", 1.0f},
        progress_case{"huge_negative_clamps", "x (-1e400%)", 0.0f},
        progress_case{"tiny_exponent_is_zero", "x (1e-400%)", 0.0f},
        progress_case{"exponent_form", "x (4.5E1%)", 0.45f},
        progress_case{"leading_point", "x (.5%)", 0.005f},
        progress_case{"trailing_point", "x (5.%)", 0.05f},
        progress_case{"infinity_clamps", "x (inf%)", 1.0f},
        progress_case{"hexadecimal", "x (0x10%)", std::nullopt},
        progress_case{"exponent_cut_short", "x (5e%)", std::nullopt},
        progress_case{"decimal_comma", "x (5,5%)", std::nullopt},
        progress_case{"nan_with_payload", "x (nan(1)%)", std::nullopt},
        // The last "(" decides, so a count in earlier parentheses is passed over.
        progress_case{"last_parentheses_decide", "Install: step (3 of 9) (50%)", 0.5f},
        progress_case{"letters_before_percent", "Install: Started (abc%)", std::nullopt},
        progress_case{"no_percent_sign", "Install: Started (45)", std::nullopt},
        progress_case{"percent_after_parenthesis", "Install: Started (45)%", std::nullopt},
        progress_case{"last_parentheses_lack_percent", "Install: (50%) step (3)", std::nullopt},
        progress_case{"unclosed", "Install: Started (45%", std::nullopt},
        progress_case{"empty_parentheses", "x ()", std::nullopt},
        progress_case{"only_percent", "x (%)", std::nullopt},
        progress_case{"double_sign", "x (+-5%)", std::nullopt},
        progress_case{"nan", "x (nan%)", std::nullopt},
        progress_case{"no_parentheses", "Install: Complete", std::nullopt},
        progress_case{"empty_line", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavrik_agent::ios::installer
