#include "core/json_text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace zavrik_agent::core {
namespace {

// Where the plain form gives way to an exponent, as nlohmann's writer chooses: n is the
// position of the decimal point relative to the first significant digit.
constexpr int plain_min_point = -3;  // 0.0001 is plain, 0.00001 is 1e-5
constexpr int plain_max_point = 15;  // 100000000000000.0 is plain, 1e15 is not

// |value| = digits × 10^exponent, with no leading or trailing zero in digits.
struct shortest_decimal {
  char digits[32];
  int length = 0;
  int exponent = 0;
};

// fmt's "{}" writes the shortest digits that read back to the double (Dragonbox), nearest
// to it among equally short ones; only its layout is not ours, so it is taken apart here.
// Handles either of its layouts, plain ("90.8353609083536", "100000") or exponent
// ("1e-07", "1.5e+300").
shortest_decimal decompose(double magnitude) {
  char buf[64];
  const auto written = fmt::format_to_n(buf, sizeof buf, "{}", magnitude);
  const std::string_view text(buf, std::min(written.size, sizeof buf));

  shortest_decimal d;
  int before_point = -1;  // digits seen before the '.', when there is one
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      before_point = d.length;
    } else if (d.length > 0 || text[i] != '0') {  // leading zeros are not significant
      if (d.length < static_cast<int>(sizeof d.digits)) d.digits[d.length++] = text[i];
    } else if (before_point >= 0) {
      --d.exponent;  // a zero after the point and before the first significant digit
    }
  }
  int written_exponent = 0;
  if (i < text.size()) {
    bool negative = false;
    for (++i; i < text.size(); ++i) {
      if (text[i] == '-') {
        negative = true;
      } else if (text[i] != '+') {
        written_exponent = written_exponent * 10 + (text[i] - '0');
      }
    }
    if (negative) written_exponent = -written_exponent;
  }
  // The digits after the point scale the integer they form down.
  if (before_point >= 0) d.exponent -= d.length - before_point;
  d.exponent += written_exponent;
  while (d.length > 1 && d.digits[d.length - 1] == '0') {
    --d.length;
    ++d.exponent;
  }
  return d;
}

void append_float(std::string& out, double value) {
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  const shortest_decimal d = decompose(std::fabs(value));
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
  const int k = d.length;
  const int n = k + d.exponent;
  if (k <= n && n <= plain_max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= plain_max_point) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (plain_min_point <= n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    fmt::format_to(std::back_inserter(out), "{}", n - 1);
  }
}

// The position just past the string that opens at `quote`: past its first quote that no
// backslash escapes (one escapes it when an odd number of them stand before it).
std::size_t past_string(std::string_view text, std::size_t quote) {
  std::size_t from = quote + 1;
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (!found) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (at - backslashes > quote + 1 && text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return text.size();
}

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The finite doubles of `value` in the order its text holds them. Walked with a stack of its
// own, so that a deep value costs no recursion here.
std::vector<double> finite_floats(const json& value) {
  std::vector<double> out;
  auto take = [&out](const json& v) {
    if (v.is_number_float() && std::isfinite(v.get<double>())) out.push_back(v.get<double>());
  };
  take(value);
  if (!value.is_structured()) return out;
  std::vector<std::pair<json::const_iterator, json::const_iterator>> stack;
  stack.emplace_back(value.cbegin(), value.cend());
  while (!stack.empty()) {
    auto& [it, end] = stack.back();
    if (it == end) {
      stack.pop_back();
      continue;
    }
    const json& v = *it;
    ++it;
    take(v);
    if (v.is_structured() && !v.empty()) stack.emplace_back(v.cbegin(), v.cend());
  }
  return out;
}

}  // namespace

namespace detail {

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace detail

std::string to_json_text(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::vector<double> floats = finite_floats(value);
  if (floats.empty()) return text;

  // Each float token of nlohmann's text (a number with a '.' or an exponent; an integer has
  // neither, a non-finite double is "null") is the next finite double of the walk: it is
  // written again in its shortest digits. Numbers only stand outside strings.
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t next = 0;
  std::size_t copied = 0;  // the text before this is in `out` already
  std::size_t i = 0;
  const std::string_view all(text);
  while (i < all.size()) {
    const char c = all[i];
    if (c == '"') {
      i = past_string(all, i);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      bool is_float = false;
      while (i < all.size() && in_number(all[i])) {
        is_float = is_float || all[i] == '.' || all[i] == 'e' || all[i] == 'E';
        ++i;
      }
      if (is_float && next < floats.size()) {
        out.append(all, copied, start - copied);
        append_float(out, floats[next++]);
        copied = i;
      }
    } else {
      ++i;
    }
  }
  out.append(all, copied);
  return out;
}

}  // namespace zavrik_agent::core
