/*
 * Checks parse_decimal_double and parse_decimal_float, which read a whole text as a decimal number
 * and yield either nothing or a value with an out_of_range flag. Fixed tables pin down the
 * accepted spellings, the inf and NaN forms, and the refused texts. Cases with a million digits
 * and cases at exact halfway points check that rounding depends on every digit, however far out.
 * Where the standard library has floating-point from_chars, random texts must agree with it bit
 * for bit.
 */
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zavrik_agent::core {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Overflow gives ±inf with out_of_range set, and underflow gives 0 with it set: 1e-50 for float,
// 1e-400 for double. A value landing on a subnormal, such as 1e-40 as a float, is in range.
// Written infinities are never flagged. 1.7976931348623158e308 lies below the midpoint between the
// largest double and the next power of two, so it rounds to the largest double; ...159e308 lies
// past that midpoint and overflows.
struct accepted_case {
  std::string text;
  double as_double;
  bool double_out_of_range;
  float as_float;
  bool float_out_of_range;
};

TEST(parse_decimal, accepted_forms) {
  const accepted_case cases[] = {
      {"85", 85, false, 85, false},
      {"-42.5", -42.5, false, -42.5f, false},
      {"5.", 5, false, 5, false},
      {".25", 0.25, false, 0.25f, false},
      {"1E3", 1000, false, 1000, false},
      {"1e+3", 1000, false, 1000, false},
      {"2500e-2", 25, false, 25, false},
      {"007", 7, false, 7, false},
      {"0.1", 0.1, false, 0.1f, false},
      {"-0", -0.0, false, -0.0f, false},
      {"0e999999999999999999999", 0, false, 0, false},
      // Past float's range but within double's; subnormals are in range.
      {"1e40", 1e40, false, static_cast<float>(inf), true},
      {"-1e40", -1e40, false, -static_cast<float>(inf), true},
      {"1e-40", 1e-40, false, 1e-40f, false},
      {"1e-50", 1e-50, false, 0, true},
      {"4.9e-324", 4.9e-324, false, 0, true},
      // Past both.
      {"1e400", inf, true, static_cast<float>(inf), true},
      {"-1e400", -inf, true, -static_cast<float>(inf), true},
      {"1e-400", 0, true, 0, true},
      {"1e-99999999999999999999999", 0, true, 0, true},
      {"1.7976931348623158e308", 1.7976931348623157e308, false, static_cast<float>(inf), true},
      {"1.7976931348623159e308", inf, true, static_cast<float>(inf), true},
      {"3.4028235e38", 3.4028235e38, false, 3.4028235e38f, false},
      {"inf", inf, false, static_cast<float>(inf), false},
      {"-INFINITY", -inf, false, -static_cast<float>(inf), false},
      {"Inf", inf, false, static_cast<float>(inf), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_decimal_double(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.as_double);
    // -0.0 compares equal to 0.0, so the sign bit is checked separately, for example that "-0"
    // keeps its minus sign.
    EXPECT_EQ(std::signbit(d->value), std::signbit(c.as_double));
    EXPECT_EQ(d->out_of_range, c.double_out_of_range);
    auto f = parse_decimal_float(c.text);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value, c.as_float);
    EXPECT_EQ(std::signbit(f->value), std::signbit(c.as_float));
    EXPECT_EQ(f->out_of_range, c.float_out_of_range);
  }
}

TEST(parse_decimal, not_a_number_forms) {
  // nan is matched in any case, with an optional leading minus and an optional parenthesised run
  // of letters, digits and underscores. For the double, the minus carries into the sign bit.
  for (std::string text : {"nan", "NaN", "-nan", "nan()", "nan(0x7f_A)"}) {
    SCOPED_TRACE(text);
    auto d = parse_decimal_double(text);
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::isnan(d->value));
    EXPECT_EQ(std::signbit(d->value), text.front() == '-');
    EXPECT_FALSE(d->out_of_range);
    auto f = parse_decimal_float(text);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isnan(f->value));
  }
}

TEST(parse_decimal, refused_forms) {
  // A leading '+', surrounding spaces, an exponent with no digits, hex forms, commas, partial
  // infinity or nan spellings, an embedded NUL and non-ASCII bytes are all refused. The string
  // built with an explicit length 2 keeps its NUL, so the text is "1" followed by a NUL byte.
  const std::string refused[] = {"", "-", ".", "-.", "+1", "--1", " 1", "1 ", "1e", "1e+", "1e-", "e5", ".e1", "1.2.3",
                           "1,5", "0x10", "0x1p3", "1e5.5", "12abc", "infinit", "infinityy", "-inf-", "nan(",
                           "nan(1", "nan(a-b)", "nanx", "in", std::string("1\0", 2), "\xd9\xa1"};
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_decimal_double(text));
    EXPECT_FALSE(parse_decimal_float(text));
  }
}

// Long texts are read whole and exactly, with nothing kept per digit.
TEST(parse_decimal, long_texts_keep_their_value) {
  const std::string million_zeros(1'000'000, '0');
  struct long_case {
    std::string text;
    double expected;
  };
  // "0." + a million zeros + "1e1000001" is 10^-1000001 × 10^1000001, which is 1. The second case
  // is 10^1000000 × 10^-1000000, also 1. The one-followed-by-a-million-zeros case is 10^1000000,
  // which overflows to inf.
  const long_case cases[] = {
      {"0." + million_zeros + "1e1000001", 1.0},
      {"1" + million_zeros + "e-1000000", 1.0},
      {million_zeros + "25." + million_zeros, 25.0},
      {"1" + million_zeros, inf},
      {"0." + million_zeros + "1", 0.0},
      // 0.1 followed by a million more digits of 9: rounds as 0.2.
      {"0.1" + std::string(1'000'000, '9'), 0.2},
  };
  for (const auto& c : cases) {
    auto d = parse_decimal_double(c.text);
    ASSERT_TRUE(d) << c.text.size();
    EXPECT_EQ(d->value, c.expected) << c.text.size();
  }
}

// A number exactly halfway between two doubles rounds to the even one; any digit past it, however
// far, decides the other way. Those are the texts where dropping digits would go wrong.
TEST(parse_decimal, halfway_points_round_as_their_last_digit_decides) {
  for (double low : {1.0, 0.1, 123456.789, 1e300, std::numeric_limits<double>::denorm_min() * 3, 5e-310}) {
    // The double just above `low`. The exact decimal value between the two decides the rounding in
    // the checks below.
    double high = std::nextafter(low, inf);
    // The exact halfway point: a long double holds it for these doubles, and glibc prints it exactly.
    long double mid = (static_cast<long double>(low) + static_cast<long double>(high)) / 2;
    char buf[2000];
    int n = std::snprintf(buf, sizeof buf, "%.1200Le", mid);
    ASSERT_LT(n, static_cast<int>(sizeof buf));
    std::string exact(buf);
    auto e = exact.find('e');
    // After trailing zeros are trimmed, the mantissa ends in a nonzero digit, so decrementing that
    // last digit below still leaves a digit.
    std::string mantissa = exact.substr(0, e), exponent = exact.substr(e);
    while (mantissa.back() == '0') mantissa.pop_back();
    // For these positive doubles, the lowest bit of the raw representation is the last significand
    // bit. A tie goes to whichever neighbour has that bit clear.
    double even = (std::bit_cast<std::uint64_t>(low) & 1) == 0 ? low : high;
    SCOPED_TRACE(mantissa + exponent);
    EXPECT_EQ(parse_decimal_double(mantissa + exponent)->value, even);
    // Inserted zeros leave the value unchanged, so the result is still the tie; a single 1 after
    // 3000 zeros moves the value just above halfway, so it rounds up to `high`.
    EXPECT_EQ(parse_decimal_double(mantissa + std::string(3000, '0') + exponent)->value, even);
    EXPECT_EQ(parse_decimal_double(mantissa + std::string(3000, '0') + "1" + exponent)->value, high);
    // Just below: the last digit one less, then nines.
    std::string below = mantissa;
    below.back() = static_cast<char>(below.back() - 1);
    EXPECT_EQ(parse_decimal_double(below + std::string(3000, '9') + exponent)->value, low);
  }
}

#if defined(__cpp_lib_to_chars)
// Where the standard library has floating-point from_chars, it is the reference: same texts
// accepted, same value to the bit, same range verdict.
template <class T>
using bits_of = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T, class Parse>
void expect_as_from_chars(const std::string& text, Parse parse) {
  T want{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
  // A text counts as accepted only if from_chars used all of it. out_of_range still counts as
  // accepted, with its own verdict.
  bool accepted = ec != std::errc::invalid_argument && end == text.data() + text.size();
  auto got = parse(text);
  ASSERT_EQ(got.has_value(), accepted) << text;
  if (!got) return;
  ASSERT_EQ(got->out_of_range, ec == std::errc::result_out_of_range) << text;
  // from_chars leaves `want` unmodified when the result is out of range, and NaN payloads may
  // differ, so value bits are compared only outside those cases.
  if (!got->out_of_range && !std::isnan(want)) {
    ASSERT_EQ(std::bit_cast<bits_of<T>>(got->value), std::bit_cast<bits_of<T>>(want)) << text;
  }
}

TEST(parse_decimal, agrees_with_from_chars) {
  // A fixed seed makes every run produce the same texts.
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::string_view from) { return from[rng() % from.size()]; };
  auto digits = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += pick("0123456789");
    return s;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += '-';
    std::size_t lengths[] = {1, 2, 9, 17, 20, 40, 120, 900};
    // Subtracting 0 or 1 from the length lets the integer part be empty, so texts such as "-",
    // ".5" or "-e3" also reach both parsers.
    t += digits(lengths[rng() % 8] - (rng() % 2));
    if (rng() % 2) t += "." + digits(rng() % 30);
    if (rng() % 3) {
      t += pick("eE");
      if (rng() % 2) t += pick("+-");
      t += std::to_string(rng() % 700);
    }
    // In one text out of fifty, a stray character is inserted at a random spot, so refusals are
    // compared as well as values.
    if (rng() % 50 == 0) t.insert(rng() % (t.size() + 1), 1, pick(".e+-x 9"));
    texts.push_back(t);
  }
  // Every float and double written back, shortest and with a digit more or less.
  for (int i = 0; i < 5000; ++i) {
    // Random bit patterns include infinities and NaNs, which %g prints as words such as "inf" or
    // "-nan". That exercises those spellings against from_chars.
    double d = std::bit_cast<double>(rng());
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    for (int precision : {6, 9, 16, 17, 18, 25}) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*g", precision, d);
      texts.emplace_back(buf);
      std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(f));
      texts.emplace_back(buf);
    }
  }
  for (const auto& t : texts) {
    expect_as_from_chars<double>(t, parse_decimal_double);
    expect_as_from_chars<float>(t, parse_decimal_float);
  }
}
#endif

}  // namespace
}  // namespace zavrik_agent::core
