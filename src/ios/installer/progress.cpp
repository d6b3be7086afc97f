#include "ios/installer/progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace zavrik_agent::ios::installer {

std::optional<float> install_progress_fraction(std::string_view line) {
  auto open = line.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  auto after = line.substr(open + 1);
  auto close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto inner = after.substr(0, close);
  if (inner.empty() || inner.back() != '%') return std::nullopt;
  auto number = core::trim(inner.substr(0, inner.size() - 1));
  // from_chars takes a leading "-" but not the "+" a decimal number may also carry.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return std::nullopt;
  }
  // Parsed and clamped as a double, so that "1e40" clamps to 1 instead of overflowing a float.
  double percent = 0.0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent);
  if (end != number.data() + number.size() || number.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset; strtod gives the overflowed or underflowed limit.
    percent = std::strtod(std::string(number).c_str(), nullptr);
  } else if (ec != std::errc() || std::isnan(percent)) {
    return std::nullopt;  // "nan" is no percentage
  }
  return static_cast<float>(std::clamp(percent / 100.0, 0.0, 1.0));
}

}  // namespace zavrik_agent::ios::installer
