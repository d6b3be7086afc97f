#pragma once
// Text helpers shared by the parsers: lossy UTF-8, Unicode trimming, line splitting, numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrik_agent::core {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value at `pos` and moves `pos` past it. An invalid sequence
// (its maximal subpart) yields U+FFFD. `pos` must be below text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The number of scalar values, counting each invalid sequence as one.
std::size_t scalar_count(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// Splits at "\n", dropping a "\r" before it; a final line end yields no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Unsigned decimal: an optional leading "+", then one or more ASCII digits, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Signed decimal: optional "+" or "-", then digits, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Splits "key: value" at the first ": ", both sides trimmed; none without ": ".
std::optional<std::pair<std::string_view, std::string_view>> split_value_line(std::string_view line);

// Text between double quotes as Rust's Debug form of a string prints it, byte by byte: the named
// escapes (\" \\ \n \r \t \0), \u{hex} for the other controls and DEL, every other byte as it is.
std::string debug_quoted(std::string_view text);

// Outside text (a dashboard's, a phone's, a tool's or the app's) made safe to put in a log line:
// the controls that would end the line or drive a terminal (C0, DEL, C1, U+2028, U+2029) are
// escaped as debug_quoted writes them (\n \r \t \0, else \u{hex}), a byte that is not UTF-8
// becomes \x{hex}; everything else, quotes and backslashes included, stays as it is.
// A text longer than LOG_PIECE_BYTES keeps its first LOG_PIECE_BYTES at most (never half a
// character), then "… (N byte)" with its whole length: one huge text would otherwise hold the
// console, and every task that logs behind it, for as long as it takes to write.
inline constexpr std::size_t LOG_PIECE_BYTES = 1024;
std::string log_safe(std::string_view text);

// Each byte as two lower-case hexadecimal digits ("a5ff…"), as digests are written.
std::string hex_lower(std::string_view bytes);

}  // namespace zavrik_agent::core
