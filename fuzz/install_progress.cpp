// ideviceinstaller's progress lines: a fraction, when there is one, is a number in 0..1.
#include <cmath>

#include "fuzz_check.hpp"
#include "ios/installer/progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = zavrik_agent::fuzz::as_text(data, size);
  if (auto fraction = zavrik_agent::ios::installer::install_progress_fraction(line)) {
    FUZZ_CHECK(std::isfinite(*fraction));
    FUZZ_CHECK(*fraction >= 0.0f && *fraction <= 1.0f);
    // The number sits in the last parentheses, before a '%'.
    FUZZ_CHECK(line.find('(') != std::string_view::npos && line.find('%') != std::string_view::npos);
  }
  return 0;
}
