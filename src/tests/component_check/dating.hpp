#pragma once
// Production dates encoded in serial numbers, and the verdict "this part was fitted later":
// a component made more than 8 weeks after the phone (a week being 1/53 of a year) is
// counted as replaced. Pure rules; `check_component` only writes a DEBUG line.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zavrik_agent::tests::component_check {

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

struct ComponentResult {
  std::string label;
  std::string serial;  // exactly as passed in
  std::optional<std::uint32_t> year;
  std::optional<std::uint32_t> week;  // present exactly when year is
  bool replaced = false;
  std::string note;

  bool operator==(const ComponentResult&) const = default;
};

// {"label", "note", "replaced", "serial", "week", "year"}; week and year null when absent.
void to_json(nlohmann::json& j, const ComponentResult& component);

inline constexpr std::string_view NOTE_ORIGINAL = "Originale";
inline constexpr std::string_view NOTE_UNDATED = "Seriale rilevato — confronto date non disponibile";

// Dates the component and compares it with the phone's date. An undecodable serial
// is never reported as replaced.
ComponentResult check_component(std::string_view serial, std::uint32_t phone_year,
                                std::uint32_t phone_week, std::string_view label);

// A readable label from a property key: the serial-number words are removed, then the
// rest is split at dashes ("wifi-mac-serial" gives "Wifi Mac") or else before each
// capital ("WirelessBoardSerialNumber" gives "Wireless Board"). Possibly empty.
std::string component_label_from_key(std::string_view key);

// Step of the dashed form: the next non-empty piece of `text` split at "-", from byte
// `cursor` on, with its first character upper-cased by the full mapping (so it may grow);
// moves `cursor` past the piece. None once the pieces are used up.
std::optional<std::string> capitalize_piece(std::string_view text, std::size_t& cursor);

// Step of an iteration over the replaced components in list order: the first replaced
// record at index `cursor` or later, with `cursor` moved past it; null at the end.
//   for (std::size_t i = 0; auto* c = next_replaced_component(list, i);) ...
const ComponentResult* next_replaced_component(std::span<const ComponentResult> list,
                                               std::size_t& cursor);

}  // namespace zavrik_agent::tests::component_check
