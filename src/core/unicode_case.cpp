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

bool has_case_mapping(char32_t c, const multi_mapping* first, const multi_mapping* last) {
  auto m = std::lower_bound(first, last, c, [](const multi_mapping& x, char32_t v) { return x.code_point < v; });
  return m != last && m->code_point == c;
}

// Cased: upper case, or a letter with an upper- or lower-case mapping (this leaves out the
// few lower-case letters that have no capital, such as U+0138).
bool is_cased(char32_t c) {
  return find_run(UPPERCASE_RUNS, c) || find_run(SIMPLE_UPPER_RUNS, c) || find_run(SIMPLE_LOWER_RUNS, c) ||
         has_case_mapping(c, std::begin(MULTI_UPPER), std::end(MULTI_UPPER)) ||
         has_case_mapping(c, std::begin(MULTI_LOWER), std::end(MULTI_LOWER));
}

// Case_Ignorable for the marks and punctuation met inside words: apostrophes, the period and
// colon, modifier letters, combining marks, zero-width format characters.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'': case U'.': case U':': case U'^': case U'`': case 0xA8: case 0xAD: case 0xAF: case 0xB4:
    case 0xB7: case 0xB8: case 0x374: case 0x375: case 0x37A: case 0x384: case 0x385: case 0x387:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  const auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
  return in(0x2B0, 0x36F) || in(0x483, 0x489) || in(0x591, 0x5BD) || in(0x1AB0, 0x1AFF) || in(0x1DC0, 0x1DFF) ||
         in(0x200B, 0x200F) || in(0x20D0, 0x20FF) || in(0xFE00, 0xFE0F) || in(0xFE20, 0xFE2F);
}

// Whether the first scalar of `text` (forward) or the last (backward) that is not case-ignorable
// is cased.
bool cased_after(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

bool cased_before(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Back to the lead byte of the scalar ending at `end` (at most three continuation bytes).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = next_scalar(text, pos);
    if (!is_case_ignorable(c)) return is_cased(c);
    end = start;
  }
  return false;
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
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    // A capital sigma that ends a word becomes the final form (SpecialCasing's Final_Sigma).
    if (c == 0x3A3 && cased_before(text.substr(0, start)) && !cased_after(text.substr(pos))) {
      out += "\xCF\x82";
      continue;
    }
    append_mapped(out, c, MULTI_LOWER, SIMPLE_LOWER_RUNS);
  }
  return out;
}

}  // namespace zavrik_agent::core
