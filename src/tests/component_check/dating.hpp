#pragma once
// The verdict "this part was fitted later":
// a component made more than 8 weeks after the phone (a week being 1/53 of a year) is
// counted as replaced. Pure rules; `check_component` only writes a DEBUG line.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ios/readers/serial_dates.hpp"

namespace zavrik_agent::tests::component_check {

using ios::readers::component_date_from_serial;
using ios::readers::component_year_digit;
using ios::readers::COMPONENT_YEAR_DIGITS;
using ios::readers::phone_date_from_serial;
using ios::readers::production_date;
using ios::readers::SERIAL_WEEK_CODES;
using ios::readers::SERIAL_YEAR_CODES;
using ios::readers::serial_week_code;
using ios::readers::serial_year_code;
using ios::readers::to_string;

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
