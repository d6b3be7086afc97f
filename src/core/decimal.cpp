#include "core/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l and strtof_l
#endif

namespace zavrik_agent::core {
namespace {

// Significant digits kept: more than the 768 that can decide how a double rounds. Beyond them
// one nonzero digit stands for all the rest, which keeps the rounding of any longer number.
constexpr std::size_t kept_digits = 800;
// Past this decimal exponent a number of kept_digits digits is infinite or zero for any type.
constexpr std::int64_t exponent_limit = 100000;

locale_t c_locale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return c;
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "nan", or "nan(" followed by letters, digits and "_" up to a final ")".
bool is_nan_text(std::string_view t) {
  if (t.size() < 3 || !ascii_iequals(t.substr(0, 3), "nan")) return false;
  if (t.size() == 3) return true;
  if (t[3] != '(' || t.back() != ')') return false;
  return std::all_of(t.begin() + 4, t.end() - 1, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

template <class T>
T convert(const char* text, char** end) {
  if constexpr (std::is_same_v<T, float>) {
    return strtof_l(text, end, c_locale());
  } else {
    return strtod_l(text, end, c_locale());
  }
}

template <class T>
std::optional<decimal_number<T>> parse(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  auto sign = [&](T v) { return negative ? -v : v; };

  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    return decimal_number<T>{sign(std::numeric_limits<T>::infinity()), false};
  }
  if (is_nan_text(text)) {
    return decimal_number<T>{std::copysign(std::numeric_limits<T>::quiet_NaN(), negative ? T(-1) : T(1)), false};
  }

  // Mantissa: digits, then an optional "." and digits; at least one digit in all.
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string_view whole = text.substr(0, i), fraction;
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    fraction = text.substr(start, i - start);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // Exponent, its value saturated well past any that matters.
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), std::int64_t{1} << 40);
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // The number is the integer of all its digits times 10^(exponent - fraction digits). Leading
  // and trailing zeros are dropped, and digits past kept_digits are folded into one.
  char buffer[1 + kept_digits + 1 + 2 + 8];
  char* out = buffer;
  if (negative) *out++ = '-';
  std::int64_t scale = exponent - static_cast<std::int64_t>(fraction.size());
  std::size_t significant = 0;     // digits after the first nonzero one
  std::size_t pending_zeros = 0;   // zeros seen since the last nonzero digit
  bool folded = false;
  auto take = [&](char c) {
    if (significant == 0 && c == '0') return;
    ++significant;
    if (c == '0') {
      ++pending_zeros;
      return;
    }
    // A nonzero digit: the zeros before it are significant too.
    for (; pending_zeros > 0; --pending_zeros) {
      if (static_cast<std::size_t>(out - buffer) - (negative ? 1 : 0) < kept_digits) {
        *out++ = '0';
      } else {
        ++scale;
      }
    }
    if (static_cast<std::size_t>(out - buffer) - (negative ? 1 : 0) < kept_digits) {
      *out++ = c;
    } else {
      ++scale;
      folded = true;
    }
  };
  for (char c : whole) take(c);
  for (char c : fraction) take(c);
  if (significant == 0) return decimal_number<T>{sign(T(0)), false};
  scale += static_cast<std::int64_t>(pending_zeros);  // trailing zeros only scale the number
  if (folded) {
    *out++ = '1';
    --scale;
  }
  scale = std::clamp(scale, -exponent_limit, exponent_limit);
  *out++ = 'e';
  if (scale < 0) *out++ = '-';
  char digits[8];
  int n = 0;
  for (std::int64_t s = scale < 0 ? -scale : scale; n == 0 || s > 0; s /= 10) digits[n++] = static_cast<char>('0' + s % 10);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';

  char* end = nullptr;
  T value = convert<T>(buffer, &end);
  // As from_chars reports it: a finite number rounded to infinity, or a nonzero one to zero.
  bool out_of_range = std::isinf(value) || value == T(0);
  return decimal_number<T>{value, out_of_range};
}

}  // namespace

std::optional<decimal_number<double>> parse_decimal_double(std::string_view text) { return parse<double>(text); }
std::optional<decimal_number<float>> parse_decimal_float(std::string_view text) { return parse<float>(text); }

}  // namespace zavrik_agent::core
