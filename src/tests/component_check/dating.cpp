/*
 * Decides whether a phone component was fitted after the phone was made, and turns property keys
 * into readable component labels. check_component dates the serial through
 * component_date_from_serial, compares weeks counted as year*53+week with an 8-week margin, and
 * fills a ComponentResult that to_json writes out. component_label_from_key strips serial-number
 * words with remove_all, then splits the rest either with split_before_capitals or with repeated
 * capitalize_piece calls. next_replaced_component walks a result list with a cursor the caller
 * keeps.
 */
#include "tests/component_check/dating.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "tests/component_check/log_target.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zavrik_agent::tests::component_check {
namespace {

constexpr std::uint32_t WEEKS_PER_YEAR = 53;
constexpr std::uint32_t MARGIN_WEEKS = 8;

// One left-to-right pass over non-overlapping matches; text that a removal joins into a new match
// is not searched again.
void remove_all(std::string& text, std::string_view pattern) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
    out.append(text, from, at - from);
  }
  out.append(text, from);
  text = std::move(out);
}

// Breaks before every upper-case scalar except one that starts the current word, so
// "WirelessBoard" gives "Wireless Board" and "ABC" gives "A B C"; empty input gives an empty
// string.
std::string split_before_capitals(std::string_view text) {
  std::string out;
  std::size_t word_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = core::next_scalar(text, pos);
    if (core::is_uppercase(c) && at > word_start) {
      out.append(text.substr(word_start, at - word_start));
      out += ' ';
      word_start = at;
    }
  }
  out.append(text.substr(word_start));
  return out;
}

}  // namespace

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
  // On the undated path, replaced stays false and year and week stay empty.
  ComponentResult result{.label = std::string(label), .serial = std::string(serial)};
  const std::optional<production_date> date = component_date_from_serial(serial);
  if (!date) {
    result.note = NOTE_UNDATED;
    return result;
  }
  // Unsigned 32-bit on purpose: the comparison is defined on these values as they wrap.
  result.replaced =
      date->year * WEEKS_PER_YEAR + date->week > phone_year * WEEKS_PER_YEAR + phone_week + MARGIN_WEEKS;
  // With the phone in 2019 week 1, a component of 2019 week 10 gives 107017 > 107007 + 1 + 8 =
  // 107016 and is replaced; week 9 gives 107016, which is not greater, so it counts as original.
  result.note = result.replaced ? fmt::format("Prodotto in {}/{} — telefono prodotto in {}/{}", date->year,
                                              date->week, phone_year, phone_week)
                                : std::string(NOTE_ORIGINAL);
  core::logger(component_check::LOG_TARGET)
      .debug("Component check [{}]: serial={} comp={} phone={} replaced={}", core::log_safe(label),
             core::log_safe(serial), to_string(*date), to_string(production_date{phone_year, phone_week}),
             result.replaced);
  result.year = date->year;
  result.week = date->week;
  return result;
}

// Empty pieces from leading, doubled or trailing dashes are skipped; only the first scalar changes
// and the rest is kept as is, so "mAC" gives "MAC".
std::optional<std::string> capitalize_piece(std::string_view text, std::size_t& cursor) {
  while (cursor < text.size()) {
    std::size_t end = text.find('-', cursor);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(cursor, end - cursor);
    // On the last piece cursor stops at text.size(), so the next call returns none.
    cursor = end < text.size() ? end + 1 : end;
    if (piece.empty()) continue;
    std::size_t rest = 0;
    std::string out = core::to_upper_full(core::next_scalar(piece, rest));
    out.append(piece.substr(rest));
    return out;
  }
  return std::nullopt;
}

std::string component_label_from_key(std::string_view key) {
  std::string rest(key);
  // "serial-number" is removed before its prefix "serial-num", so "wifi-serial-number" leaves
  // "wifi-" rather than "wifi-ber".
  for (std::string_view word : {"SerialNumString", "SerialNumber", "serial-number", "serial-num", "-serial"}) {
    remove_all(rest, word);
  }
  if (rest.find('-') == std::string::npos) return split_before_capitals(rest);
  std::string label;
  std::size_t cursor = 0;
  // Pieces are joined by single spaces; a key left with only dashes gives an empty label.
  while (std::optional<std::string> piece = capitalize_piece(rest, cursor)) {
    if (!label.empty()) label += ' ';
    label += *piece;
  }
  return label;
}

const ComponentResult* next_replaced_component(std::span<const ComponentResult> list,
                                               std::size_t& cursor) {
  while (cursor < list.size()) {
    // cursor moves past every record it looks at, so the next call resumes after the one returned;
    // the pointer refers into the caller's list.
    const ComponentResult& c = list[cursor++];
    if (c.replaced) return &c;
  }
  return nullptr;
}

}  // namespace zavrik_agent::tests::component_check
