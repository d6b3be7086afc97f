/*
 * Decodes production dates from serial numbers by looking up single characters in fixed tables.
 * Serials are walked by Unicode scalar, not byte, through scan_chars, which also records byte
 * offsets so that a run of whole characters can be cut back out. Phone serials combine a
 * year-and-half code with a week code. Component serials combine a year digit with a two-character
 * week parsed as a number.
 */
#include "ios/readers/serial_dates.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace zavrik_agent::ios::readers {
namespace {

// Each year has two letters, the second marking its second half, for which phone_date_from_serial
// adds 26 to the week.
constexpr serial_year_code year_code_rows[] = {
    {U'M', 2014, false}, {U'N', 2014, true}, {U'P', 2015, false}, {U'Q', 2015, true},
    {U'R', 2016, false}, {U'S', 2016, true}, {U'T', 2017, false}, {U'V', 2017, true},
    {U'W', 2018, false}, {U'X', 2018, true}, {U'Y', 2019, false}, {U'Z', 2019, true},
    {U'C', 2020, false}, {U'D', 2020, true}, {U'E', 2021, false}, {U'F', 2021, true},
    {U'G', 2022, false}, {U'H', 2022, true}, {U'I', 2023, false}, {U'J', 2023, true},
    {U'K', 2024, false}, {U'L', 2024, true}, {U'A', 2025, false}, {U'B', 2025, true},
};

constexpr serial_week_code week_code_rows[] = {
    {U'1', 1},   {U'2', 2},   {U'3', 3},   {U'4', 4},   {U'5', 5},   {U'6', 6},   {U'7', 7},
    {U'8', 8},   {U'9', 9},   {U'C', 10},  {U'D', 11},  {U'F', 12},  {U'G', 13},  {U'H', 14},
    {U'J', 15},  {U'K', 16},  {U'L', 17},  {U'M', 18},  {U'N', 19},  {U'P', 20},  {U'Q', 21},
    {U'R', 22},  {U'T', 23},  {U'V', 24},  {U'W', 25},  {U'X', 26},  {U'Y', 27},
};

constexpr component_year_digit component_year_rows[] = {
    {U'0', 2020}, {U'1', 2011}, {U'2', 2012}, {U'3', 2013}, {U'4', 2014},
    {U'5', 2015}, {U'6', 2016}, {U'7', 2017}, {U'8', 2018}, {U'9', 2019},
};

// Byte offsets of the first `n` characters plus the end of the n-th; shorter when the
// text has fewer characters.
struct char_offsets {
  // Room for seven character starts plus the end offset of the last, which is the most either
  // reader asks for.
  std::size_t start[8];
  std::size_t count = 0;
  // Valid only for i + 1 <= count, because start[count] holds the end of the last scanned
  // character.
  std::size_t end_of(std::size_t i) const { return start[i + 1]; }
};

char_offsets scan_chars(std::string_view text, std::size_t n, char32_t* chars) {
  char_offsets out;
  std::size_t pos = 0;
  // Stops at n characters or at the end of the text, so `count` tells the caller whether the
  // serial was long enough.
  while (out.count < n && pos < text.size()) {
    out.start[out.count] = pos;
    chars[out.count] = core::next_scalar(text, pos);
    ++out.count;
  }
  // The end offset is written even when the text ran out early, which keeps end_of valid for the
  // last scanned character.
  out.start[out.count] = pos;
  return out;
}

}  // namespace

constinit const std::span<const serial_year_code> SERIAL_YEAR_CODES{year_code_rows};
constinit const std::span<const serial_week_code> SERIAL_WEEK_CODES{week_code_rows};
constinit const std::span<const component_year_digit> COMPONENT_YEAR_DIGITS{component_year_rows};

std::string to_string(const production_date& date) {
  return fmt::format("({}, {})", date.year, date.week);
}

std::optional<production_date> phone_date_from_serial(std::string_view serial) {
  char32_t chars[6];
  // Six characters must exist, but only the 4th and 5th (indices 3 and 4) are read.
  if (scan_chars(serial, 6, chars).count < 6) return std::nullopt;
  const serial_year_code* year = nullptr;
  for (const auto& row : SERIAL_YEAR_CODES) {
    if (row.character == chars[3]) {
      year = &row;
      break;
    }
  }
  if (!year) return std::nullopt;
  for (const auto& row : SERIAL_WEEK_CODES) {
    if (row.character == chars[4]) {
      // With 4th character 'N' (2014, second half) and 5th 'C' (week 10), the date is (2014, 36).
      return production_date{year->year, row.week + (year->second_half ? 26u : 0u)};
    }
  }
  return std::nullopt;
}

std::optional<production_date> component_date_from_serial(std::string_view serial) {
  char32_t chars[7];
  const char_offsets at = scan_chars(serial, 7, chars);
  if (at.count < 7) return std::nullopt;
  std::optional<std::uint32_t> year;
  for (const auto& row : COMPONENT_YEAR_DIGITS) {
    // Digit '0' comes after '9' in time: it gives 2020, while '1' gives 2011.
    if (row.digit == chars[3]) year = row.year;
  }
  if (!year) return std::nullopt;
  // Cut from the byte offset of the 5th character to the end of the 6th, so a multi-byte character
  // earlier in the serial does not shift it.
  const std::string_view week_text = serial.substr(at.start[4], at.end_of(5) - at.start[4]);
  const std::optional<std::uint32_t> week = core::parse_u32(week_text);
  // Week 0, anything above 53, and any text parse_u32 rejects all give none.
  if (!week || *week < 1 || *week > 53) return std::nullopt;
  return production_date{*year, *week};
}

}  // namespace zavrik_agent::ios::readers
