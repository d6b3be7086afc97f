#pragma once
// Decimal floating-point numbers read the way std::from_chars reads them by default, without it:
// Apple's libc++ has no floating-point from_chars.

#include <optional>
#include <string_view>

namespace zavrik_agent::core {

template <class T>
struct decimal_number {
  T value;
  // Too large or too small in magnitude for T: value is then ±infinity or ±0, the limit
  // the number rounds to.
  bool out_of_range;
};

// The whole text must be one number: an optional "-", then digits with an optional "." (at least
// one digit on either side) and an optional exponent ("e" or "E", an optional sign, digits); or,
// in any case, "inf", "infinity", "nan" or "nan(" letters, digits and "_" ")". No blanks, no "+",
// no hexadecimal. Read in the C locale, whatever the process's locale, and correctly rounded.
std::optional<decimal_number<double>> parse_decimal_double(std::string_view text);
std::optional<decimal_number<float>> parse_decimal_float(std::string_view text);

}  // namespace zavrik_agent::core
