#pragma once
// Production dates encoded in the serial numbers of a phone and of its components. Pure rules,
// shared by the device facts (a battery's year) and the component check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zavrik_agent::ios::readers {

struct production_date {
  std::uint32_t year = 0;  // such as 2019
  std::uint32_t week = 0;  // 1 to 53

  bool operator==(const production_date&) const = default;
};

// Written as "(2019, 20)" in log lines.
std::string to_string(const production_date& date);

// The phone serial's 4th character: the year and which half of it.
struct serial_year_code {
  char32_t character;
  std::uint32_t year;
  bool second_half;  // weeks of the second half are counted from 27
};

// The phone serial's 5th character: the week within the half year.
struct serial_week_code {
  char32_t character;
  std::uint32_t week;
};

// A component serial's 4th character, a digit, gives the year.
struct component_year_digit {
  char32_t digit;
  std::uint32_t year;
};

extern const std::span<const serial_year_code> SERIAL_YEAR_CODES;
extern const std::span<const serial_week_code> SERIAL_WEEK_CODES;
extern const std::span<const component_year_digit> COMPONENT_YEAR_DIGITS;

// Reads the 4th and 5th characters; none with fewer than 6 characters or unknown codes.
std::optional<production_date> phone_date_from_serial(std::string_view serial);

// Reads the 4th character (year digit) and the 5th and 6th (week 1 to 53, "+5" reads as 5);
// none with fewer than 7 characters or anything out of place.
std::optional<production_date> component_date_from_serial(std::string_view serial);

}  // namespace zavrik_agent::ios::readers
