// The companion app's line reader, deserialize_in_msg, against a plain reading of the same text
// (the parsed document, its top-level keys counted apart): both take or refuse the same lines,
// and agree on every field. An accepted message's texts are valid UTF-8 (they go into the
// dashboard's frames) and its progress is a finite number; a refusal says why. The input is
// read whole, and then, as the link hands it over, line by line, trimmed, empty lines skipped.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "ios/companion/messages.hpp"
#include "top_level_keys.hpp"

namespace {

using zavrik_agent::core::json;
using zavrik_agent::ios::companion::InMsg;

constexpr std::array<const char*, 5> field_names = {"type", "test_code", "status", "progress", "raw"};

bool optional_text(const json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// What the line should give: an object without a repeated key, or an array of exactly the five
// values; "type" a text; test_code and status texts, progress a number, raw an object of texts,
// each of them absent or null for none. Other keys do not matter.
std::optional<InMsg> expected_message(std::string_view text) {
  auto doc = zavrik_agent::core::parse_json(text);
  if (!doc) return std::nullopt;
  std::array<const json*, 5> fields{};
  if (doc->is_object()) {
    auto keys = zavrik_agent::fuzz::top_level_keys(text);
    FUZZ_CHECK(keys.size() >= doc->size());
    if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = doc->find(field_names[i]);
      if (it != doc->end()) fields[i] = &*it;
    }
  } else if (doc->is_array() && doc->size() == fields.size()) {
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &(*doc)[i];
  } else {
    return std::nullopt;
  }

  InMsg msg;
  if (!fields[0] || !fields[0]->is_string()) return std::nullopt;
  msg.type = fields[0]->get<std::string>();
  if (!optional_text(fields[1], msg.test_code) || !optional_text(fields[2], msg.status)) return std::nullopt;
  if (const json* p = fields[3]; p && !p->is_null()) {
    if (!p->is_number()) return std::nullopt;
    msg.progress = p->get<double>();
  }
  if (const json* r = fields[4]; r && !r->is_null()) {
    if (!r->is_object()) return std::nullopt;
    auto& raw = msg.raw.emplace();
    for (const auto& [key, value] : r->items()) {
      if (!value.is_string()) return std::nullopt;
      raw[key] = value.get<std::string>();
    }
  }
  return msg;
}

void check_line(std::string_view text) {
  using zavrik_agent::core::is_valid_utf8;
  auto got = zavrik_agent::ios::companion::deserialize_in_msg(text);
  auto want = expected_message(text);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) {
    FUZZ_CHECK(!got.error().empty());
    return;
  }
  FUZZ_CHECK(got->type == want->type);
  FUZZ_CHECK(got->test_code == want->test_code);
  FUZZ_CHECK(got->status == want->status);
  FUZZ_CHECK(got->progress == want->progress);
  FUZZ_CHECK(got->raw == want->raw);

  FUZZ_CHECK(is_valid_utf8(got->type));
  FUZZ_CHECK(!got->test_code || is_valid_utf8(*got->test_code));
  FUZZ_CHECK(!got->status || is_valid_utf8(*got->status));
  FUZZ_CHECK(!got->progress || std::isfinite(*got->progress));
  if (got->raw) {
    for (const auto& [key, value] : *got->raw) FUZZ_CHECK(is_valid_utf8(key) && is_valid_utf8(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = zavrik_agent::fuzz::as_text(data, size);
  check_line(text);
  // The link hands over only valid UTF-8 lines.
  if (text.find('\n') == std::string_view::npos || !zavrik_agent::core::is_valid_utf8(text)) return 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    auto line = zavrik_agent::core::trim(text.substr(start, end - start));
    if (!line.empty()) check_line(line);
    start = end + 1;
  }
  return 0;
}
