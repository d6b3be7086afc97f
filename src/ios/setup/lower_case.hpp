#pragma once
// Full Unicode lower-casing of tool output, with built-in tables so that the result does not
// depend on the host's locales.

#include <string>
#include <string_view>

namespace zavrik_agent::ios::setup {

// Every scalar of valid UTF-8 `text` replaced by its full (SpecialCasing) lower-case mapping:
// "İ" gives "i̇". A capital sigma always gives "σ": the final-sigma context is not applied.
std::string to_lower_full(std::string_view text);

}  // namespace zavrik_agent::ios::setup
