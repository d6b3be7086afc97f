/*
 * Checks, repairs and walks UTF-8, trims Unicode white space, splits lines, parses decimals, and
 * escapes text for debug output and logs. classify and scan_sequence find each sequence's maximal
 * subpart; lossy_utf8, is_valid_utf8 and trim are built on them. next_scalar applies the same byte
 * ranges on its own while decoding, and scalar_count, log_safe and the case-mapping code step
 * through text with it. No function keeps state between calls.
 */
#include "core/text.hpp"

#include <charconv>
#include <limits>

namespace zavrik_agent::core {
namespace {

// What a lead byte announces: the sequence length (0 for a byte that cannot lead) and the
// range its second byte must lie in (the first continuation is narrower after E0, ED, F0, F4).
struct lead_byte {
  // A length of 0 marks a byte that cannot lead. The default bounds 80..BF hold for two-byte
  // sequences and for every lead without a narrower first continuation.
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;
};

// C0, C1 and F5..FF return 0: C0 and C1 could only start overlong forms, and F5 and above would
// pass U+10FFFF. E0 and F0 raise the low bound to refuse overlongs, ED lowers the high bound to
// refuse surrogates, and F4 lowers it to stop at U+10FFFF.
lead_byte classify(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                       static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                       static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {0};
}

// How many bytes from s[i] form the longest prefix of a valid sequence (the "maximal subpart"
// that one U+FFFD replaces), and whether that prefix is a whole valid sequence.
std::pair<std::size_t, bool> scan_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto lead = classify(b(i));
  // A lone continuation byte or an invalid lead is a one-byte invalid subpart. ASCII is a one-byte
  // valid sequence.
  if (lead.length <= 1) return {1, lead.length == 1};
  std::size_t k = 1;
  // Later bytes count only if the second byte is in the narrowed range. E0 80 stops at k = 1, so
  // only E0 is replaced. A text ending in E2 82 gives k = 2 and invalid, so both bytes become one
  // U+FFFD.
  if (i + k < s.size() && b(i + k) >= lead.lo && b(i + k) <= lead.hi) {
    ++k;
    while (k < lead.length && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  return {k, k == lead.length};
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto [n, valid] = scan_sequence(s, i);
  return valid ? n : 0;
}

// Decodes one code point of valid UTF-8 at s[i] of length n.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // Assumes n is 1 to 4 and the bytes are valid, as utf8_sequence_length found them; nothing is
  // checked here.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Only one '+' is stripped, so "+" alone and "++1" both fail. The digit check also rejects
  // spaces and '-'. Leading zeros are accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow makes from_chars report an error, so "4294967296" gives nullopt for uint32.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Every step advances by at least one byte, so the loop always ends.
    if (auto n = utf8_sequence_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The whole maximal subpart gets a single U+FFFD: "\xE2\x82A" becomes U+FFFD then "A".
      i += scan_sequence(bytes, i).first;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  // Walk forward over leading white space.
  std::size_t start = 0;
  while (start < text.size()) {
    auto n = utf8_sequence_length(text, start);
    // An invalid byte ends the walk, and it is never trimmed.
    if (n == 0 || !is_unicode_space(decode(text, start, n))) break;
    start += n;
  }
  // Walk backward: find the start of each trailing code point.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    auto n = utf8_sequence_length(text, p);
    if (n == 0 || p + n != end || !is_unicode_space(decode(text, p, n))) break;
    end = p;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // "\r" is dropped only before "\n": "a\r" at the very end stays as it is. "a\n\nb" gives "a",
    // "", "b", and empty text gives no lines.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned<std::uint64_t>(text);
  // parse_unsigned would take a second sign, so "-+5" and "++5" are refused here.
  if (!magnitude || (text.size() && text.front() == '+')) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > max + 1) return std::nullopt;
    // The unsigned negation wraps, and the conversion to int64 is modular: magnitude 5 gives 2^64
    // - 5, then -5. Magnitude max + 1 gives the minimum int64.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::pair<std::string_view, std::string_view>> split_value_line(std::string_view line) {
  // The split is at the first ": " only, so "a: b: c" gives "a" and "b: c". "a:b" gives nullopt.
  auto pos = line.find(": ");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, pos)), trim(line.substr(pos + 2))};
}

namespace {

// Appends the escape of an ASCII control character (or DEL), or returns false for any other byte.
bool append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  if (c >= 0x20 && c != 0x7F) return false;
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += hex[c >> 4];
  out += hex[c & 0xF];
  out += '}';
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // The loop works byte by byte, so multi-byte characters and bytes that are not UTF-8 pass
  // through unchanged.
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!append_control_escape(out, c)) {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {
constexpr char32_t REPLACEMENT = 0xFFFD;
}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // On an invalid sequence, pos is left at the byte that broke it, so the next call starts there.
  // Each call consumes at least the lead byte.
  ++pos;
  if (lead < 0x80) return lead;
  std::size_t extra;
  char32_t value;
  // Bounds of the first continuation byte, which exclude overlongs, surrogates and > U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return REPLACEMENT;
  }
  for (std::size_t k = 0; k < extra; ++k) {
    if (pos >= text.size()) return REPLACEMENT;
    const unsigned char b = byte(pos);
    if (b < low || b > high) return REPLACEMENT;  // this byte starts the next scalar
    // Only the first continuation byte has the narrowed range; the rest take 80..BF.
    low = 0x80, high = 0xBF;
    value = (value << 6) | (b & 0x3F);
    ++pos;
  }
  return value;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // Each call advances pos, and each invalid subpart counts as one scalar.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

// Picks 1 to 4 bytes by thresholds: U+00E9 gives C3 A9. The input is assumed to be at most
// U+10FFFF, and surrogates are not checked.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string hex_lower(std::string_view bytes) {
  // Example: the bytes A5 FF give "a5ff".
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string log_safe(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Writes up to six hex digits and skips leading zeros but always writes the last one: 0 gives
  // "0", U+2028 gives "2028".
  const auto braced = [](std::string& out, const char* prefix, std::uint32_t v) {
    out += prefix;
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += hex[digit];
    }
    out += '}';
  };
  std::string_view piece = text;
  if (text.size() > LOG_PIECE_BYTES) {
    // A character that would not fit whole goes: the cut moves back to its first byte, at most
    // three bytes. Bytes that lead nowhere are cut where they lie.
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t back = 0;
    while (back < 3 && continuation(LOG_PIECE_BYTES - back)) ++back;
    // With a three-byte character starting at byte 1023, back becomes 1 and the cut falls at 1023.
    // If the four bytes before the cut are all continuations, none of them leads, so the cut stays
    // at LOG_PIECE_BYTES.
    piece = text.substr(0, continuation(LOG_PIECE_BYTES - back) ? LOG_PIECE_BYTES : LOG_PIECE_BYTES - back);
  }
  std::string out;
  out.reserve(piece.size());
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(piece, pos);
    // A U+FFFD written whole in the input stays as it is. A replacement that stands for an invalid
    // subpart is written as one \x{hex} per byte.
    if (c == REPLACEMENT && piece.substr(start, pos - start) != "\xEF\xBF\xBD") {
      for (std::size_t i = start; i < pos; ++i) braced(out, "\\x{", static_cast<unsigned char>(piece[i]));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          braced(out, "\\u{", c);
        } else {
          out.append(piece.substr(start, pos - start));
        }
    }
  }
  // The suffix appears only when the text was cut, and it gives the whole text's length in bytes.
  if (piece.size() < text.size()) out += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " byte)";
  return out;
}

}  // namespace zavrik_agent::core
