#include "tests/component_check/dating.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "tests/component_check/unicode_case.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zavrik_agent::tests::component_check {
namespace {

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

constexpr std::uint32_t WEEKS_PER_YEAR = 53;
constexpr std::uint32_t MARGIN_WEEKS = 8;

// Byte offsets of the first `n` characters plus the end of the n-th; shorter when the
// text has fewer characters.
struct char_offsets {
  std::size_t start[8];
  std::size_t count = 0;
  std::size_t end_of(std::size_t i) const { return start[i + 1]; }
};

char_offsets scan_chars(std::string_view text, std::size_t n, char32_t* chars) {
  char_offsets out;
  std::size_t pos = 0;
  while (out.count < n && pos < text.size()) {
    out.start[out.count] = pos;
    chars[out.count] = next_scalar(text, pos);
    ++out.count;
  }
  out.start[out.count] = pos;
  return out;
}

void remove_all(std::string& text, std::string_view pattern) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from);
  text = std::move(out);
}

std::string split_before_capitals(std::string_view text) {
  std::string out;
  std::size_t word_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_uppercase(c) && at > word_start) {
      out.append(text.substr(word_start, at - word_start));
      out += ' ';
      word_start = at;
    }
  }
  out.append(text.substr(word_start));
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
    if (row.digit == chars[3]) year = row.year;
  }
  if (!year) return std::nullopt;
  const std::string_view week_text = serial.substr(at.start[4], at.end_of(5) - at.start[4]);
  const std::optional<std::uint32_t> week = core::parse_u32(week_text);
  if (!week || *week < 1 || *week > 53) return std::nullopt;
  return production_date{*year, *week};
}

void to_json(nlohmann::json& j, const ComponentResult& component) {
  j = nlohmann::json::object();
  j["label"] = component.label;
  j["serial"] = component.serial;
  j["year"] = component.year ? nlohmann::json(*component.year) : nlohmann::json(nullptr);
  j["week"] = component.week ? nlohmann::json(*component.week) : nlohmann::json(nullptr);
  j["replaced"] = component.replaced;
  j["note"] = component.note;
}

ComponentResult check_component(std::string_view serial, std::uint32_t phone_year,
                                std::uint32_t phone_week, std::string_view label) {
  ComponentResult result{.label = std::string(label), .serial = std::string(serial)};
  const std::optional<production_date> date = component_date_from_serial(serial);
  if (!date) {
    result.note = NOTE_UNDATED;
    return result;
  }
  // Unsigned 32-bit on purpose: the comparison is defined on these values as they wrap.
  result.replaced =
      date->year * WEEKS_PER_YEAR + date->week > phone_year * WEEKS_PER_YEAR + phone_week + MARGIN_WEEKS;
  result.note = result.replaced ? fmt::format("Prodotto in {}/{} — telefono prodotto in {}/{}", date->year,
                                              date->week, phone_year, phone_week)
                                : std::string(NOTE_ORIGINAL);
  core::logger("zavrik_agent::tests::component_check")
      .debug("Component check [{}]: serial={} comp={} phone={} replaced={}", label, serial, to_string(*date),
             to_string(production_date{phone_year, phone_week}), result.replaced);
  result.year = date->year;
  result.week = date->week;
  return result;
}

std::optional<std::string> capitalize_piece(std::string_view text, std::size_t& cursor) {
  while (cursor < text.size()) {
    std::size_t end = text.find('-', cursor);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(cursor, end - cursor);
    cursor = end < text.size() ? end + 1 : end;
    if (piece.empty()) continue;
    std::size_t rest = 0;
    std::string out = to_upper_full(next_scalar(piece, rest));
    out.append(piece.substr(rest));
    return out;
  }
  return std::nullopt;
}

std::string component_label_from_key(std::string_view key) {
  std::string rest(key);
  for (std::string_view word : {"SerialNumString", "SerialNumber", "serial-number", "serial-num", "-serial"}) {
    remove_all(rest, word);
  }
  if (rest.find('-') == std::string::npos) return split_before_capitals(rest);
  std::string label;
  std::size_t cursor = 0;
  while (std::optional<std::string> piece = capitalize_piece(rest, cursor)) {
    if (!label.empty()) label += ' ';
    label += *piece;
  }
  return label;
}

const ComponentResult* next_replaced_component(std::span<const ComponentResult> list,
                                               std::size_t& cursor) {
  while (cursor < list.size()) {
    const ComponentResult& c = list[cursor++];
    if (c.replaced) return &c;
  }
  return nullptr;
}

}  // namespace zavrik_agent::tests::component_check
