#include "core/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace zavrik_agent::core {
namespace {

// Code points first, first + stride, ... up to last.
struct scalar_run {
  char32_t first;
  char32_t last;
  std::uint32_t stride;
};

// Like scalar_run; each member maps to itself plus delta.
struct delta_run {
  char32_t first;
  char32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};

// Unconditional multi-character mappings of SpecialCasing.
struct multi_mapping {
  char32_t code_point;
  const char* mapped;
};

#include "core/unicode_case_tables.inc"

template <class Run, std::size_t N>
const Run* find_run(const Run (&runs)[N], char32_t c) {
  // The runs are sorted and disjoint: the candidate is the last one starting at or before c.
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t v, const Run& r) { return v < r.first; });
  if (it == std::begin(runs)) return nullptr;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return nullptr;
  return &*it;
}

// Appends the full mapping of `c` by the tables `multi` and `simple`.
template <std::size_t M, std::size_t S>
void append_mapped(std::string& out, char32_t c, const multi_mapping (&multi)[M], const delta_run (&simple)[S]) {
  auto m = std::lower_bound(std::begin(multi), std::end(multi), c,
                            [](const multi_mapping& x, char32_t v) { return x.code_point < v; });
  if (m != std::end(multi) && m->code_point == c) {
    out += m->mapped;
  } else if (const delta_run* run = find_run(simple, c)) {
    append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

bool is_uppercase(char32_t c) { return find_run(UPPERCASE_RUNS, c) != nullptr; }

std::string to_upper_full(char32_t c) {
  std::string out;
  append_mapped(out, c, MULTI_UPPER, SIMPLE_UPPER_RUNS);
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {  // the common case: ASCII
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
      ++pos;
      continue;
    }
    append_mapped(out, next_scalar(text, pos), MULTI_LOWER, SIMPLE_LOWER_RUNS);
  }
  return out;
}

}  // namespace zavrik_agent::core
