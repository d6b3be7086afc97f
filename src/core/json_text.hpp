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

namespace detail {

// nlohmann writes a double's exponent with a sign and two digits at least ("1e-07", "1e+15");
// the frames' shortest form has neither ("1e-7", "1e15"). Its digits and its choice between
// the plain and the exponent form stay. The text is well-formed JSON, so outside its strings
// an "e" right after a digit can only start an exponent ("true" and "false" have none).
inline void shorten_exponents(std::string& text) {
  if (text.find("e+") == std::string::npos && text.find("e-0") == std::string::npos) return;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (in_string) {
      if (c == '\\' && i < text.size()) {
        out += text[i++];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'e' && out.size() >= 2 && digit(out[out.size() - 2])) {
      if (i < text.size() && text[i] == '+') {
        ++i;
      } else if (i < text.size() && text[i] == '-') {
        out += text[i++];
      }
      while (i + 1 < text.size() && text[i] == '0' && digit(text[i + 1])) ++i;
    }
  }
  text = std::move(out);
}

}  // namespace detail

inline std::string to_json_text(const json& value) {
  auto text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  detail::shorten_exponents(text);
  return text;
}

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
