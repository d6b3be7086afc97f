#include "ios/installer/progress.hpp"

#include <algorithm>
#include <cmath>

#include "core/decimal.hpp"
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
  // The number reader takes a leading "-" but not the "+" a decimal number may also carry.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return std::nullopt;
  }
  // Read and clamped as a double, so that "1e40" clamps to 1 instead of overflowing a float; one
  // out of a double's range is its limit (infinity or zero), which clamps as well.
  auto read = core::parse_decimal_double(number);
  if (!read || std::isnan(read->value)) return std::nullopt;  // "nan" is no percentage
  double percent = read->value;
  return static_cast<float>(std::clamp(percent / 100.0, 0.0, 1.0));
}

}  // namespace zavrik_agent::ios::installer
