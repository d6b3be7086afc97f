#pragma once
// Unicode case: the Uppercase property and the full (SpecialCasing) upper- and lower-case
// mappings. The tables are built in, so results do not depend on the host's locales.

#include <string>
#include <string_view>

namespace zavrik_agent::core {

// The Unicode Uppercase property (Lu plus Other_Uppercase; not titlecase letters).
bool is_uppercase(char32_t c);

// The full upper-case mapping, as UTF-8: one to three characters ("ß" gives "SS").
std::string to_upper_full(char32_t c);

// Every scalar of valid UTF-8 `text` replaced by its full lower-case mapping: "İ" gives "i̇".
// A capital sigma at the end of a word gives "ς", elsewhere "σ" ("ΟΔΟΣ" gives "οδος").
std::string to_lower_full(std::string_view text);

}  // namespace zavrik_agent::core
