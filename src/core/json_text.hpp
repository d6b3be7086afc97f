#pragma once
// The text form of every frame the agent writes: compact JSON, keys in byte order at every
// depth (nlohmann's default object type keeps them so), UTF-8 unescaped, non-finite numbers
// as null, invalid UTF-8 replaced rather than rejected.

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>

namespace zavrik_agent::core {

using json = nlohmann::json;

// Compact JSON with nlohmann's strings and structure; every finite double in the shortest
// digits that read back to it (nlohmann's own writer is not always shortest), laid out as
// nlohmann lays them out: the plain form from 1e-4 to below 1e15, else an exponent without "+"
// or leading zeros ("1e-7", "1.5e300"); always a fraction or an exponent ("80.0", "4e16").
std::string to_json_text(const json& value);

namespace detail {

// The text of one finite double, as `to_json_text` writes it.
std::string float_text(double value);

}  // namespace detail

// A 32-bit float is widened exactly, so 0.85f goes out as 0.8500000238418579.
inline json json_number(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

inline json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

template <class T>
json json_optional(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return json_number(*value);
  } else {
    return *value;
  }
}

// How deep outside JSON may nest. A frame needs three levels, a tool's reply a few more; the
// cost of a document grows with its depth (a level is an allocation and a step of every walk),
// so a hostile one nested millions deep is refused before it is built.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Whether no array or object in `text` lies deeper than `max_depth` levels (the outermost is
// level 1). Exact for valid JSON, which is all a parser afterwards accepts; it stops at the
// first bracket too deep, so a refusal costs no more than the text up to it.
inline bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Parses without exceptions; none for invalid JSON, trailing text, or nesting deeper than
// MAX_JSON_DEPTH.
inline std::optional<json> parse_json(std::string_view text) {
  // nlohmann takes a NUL byte for the end of input, which would accept "{}\0junk".
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!json_depth_within(text)) return std::nullopt;
  // nlohmann also skips a leading byte-order mark, which is text before the value, not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace zavrik_agent::core
