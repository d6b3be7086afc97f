#pragma once
// Just enough Unicode for component labels and serials: UTF-8 decoding to scalar values,
// the Uppercase property and the full (SpecialCasing) upper-case mapping. The tables are
// built in, so results do not depend on the host's locales.

#include <cstddef>
#include <string>
#include <string_view>

namespace zavrik_agent::tests::component_check {

// Decodes the scalar value at `pos` and moves `pos` past it. An invalid sequence
// (its maximal subpart) yields U+FFFD. `pos` must be below text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The number of scalar values, counting each invalid sequence as one.
std::size_t scalar_count(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// The Unicode Uppercase property (Lu plus Other_Uppercase; not titlecase letters).
bool is_uppercase(char32_t c);

// The full upper-case mapping, as UTF-8: one to three characters ("ß" gives "SS").
std::string to_upper_full(char32_t c);

}  // namespace zavrik_agent::tests::component_check
