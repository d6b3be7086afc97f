#pragma once
// Just enough Unicode for component labels and serials: UTF-8 decoding to scalar values,
// the Uppercase property and the full (SpecialCasing) upper-case mapping. The tables are
// built in, so results do not depend on the host's locales.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace zavrik_agent::tests::component_check {

// UTF-8 decoding to scalar values lives in core.
using core::append_utf8;
using core::next_scalar;
using core::scalar_count;

// The Unicode Uppercase property (Lu plus Other_Uppercase; not titlecase letters).
bool is_uppercase(char32_t c);

// The full upper-case mapping, as UTF-8: one to three characters ("ß" gives "SS").
std::string to_upper_full(char32_t c);

}  // namespace zavrik_agent::tests::component_check
