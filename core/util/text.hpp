// Small text helpers shared by the whole core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velqor::text {

// Whether str.isprintable() takes the character: not a control, format, surrogate, private-use,
// unassigned, line or paragraph separator, nor a space separator other than U+0020.
bool is_printable(char32_t cp);

// How a NUL is written between the quotes: \0 in the debug form of texts, \u{0} where the only
// short escapes are \n, \r and \t.
enum class NulEscape : bool { Zero, CodePoint };

// The value between double quotes, with quotes, backslashes and every character that is not
// printable (is_printable) escaped; used wherever an error or a debug form shows outside text.
std::string quoted(std::string_view s, NulEscape nul = NulEscape::Zero);
// The same, with `shows` deciding for each character from U+0080 on whether it appears as it is;
// any other is written as \u{hex}.
std::string quoted(std::string_view s, const std::function<bool(char32_t)>& shows,
                   NulEscape nul = NulEscape::Zero);
// Bytes from outside (a damaged file's) quoted as quoted() does, at most `limit` of them: a
// longer text is cut (never inside a UTF-8 sequence) and followed by "... (N bytes)", so that
// what quotes it stays bounded and whole.
std::string quoted_excerpt(std::string_view s, std::size_t limit = 64);

// Trims Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, line and paragraph
// separators and the like) from both ends of a UTF-8 text.
std::string_view trim(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view s);
// The bytes in lower-case hexadecimal, two digits each, in their order: "00ff1a" of 0x00 0xff
// 0x1a, "" of none (digests, random names, a frame's bytes in a recording).
std::string lower_hex(std::span<const std::uint8_t> bytes);
// Unicode lower case for the scripts e-mail addresses use; bytes that are not valid UTF-8 are
// kept as they are.
std::string lower_unicode(std::string_view s);

// Appends the text (a request body's field, a JSON line's value) between double quotes, escaped
// for JSON: '"' and '\' get a backslash, the control bytes 8, 9, 10, 12, 13 become \b \t \n \f
// \r, every other byte below 0x20 \u00XX; everything else is copied unchanged.
void append_json_string(std::string& out, std::string_view s);

bool is_valid_utf8(std::string_view s);
// The text with each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The UTF-8 form of one code point: its length (1 to 4) from utf8_length, its bytes written to
// `out` by encode_utf8. A value that is no Unicode scalar value (negative, a surrogate, past
// U+10FFFF) stands for U+FFFD, so the bytes are always valid UTF-8.
constexpr std::size_t utf8_length(std::int32_t cp) noexcept {
  if (cp >= 0 && cp < 0x80) return 1;
  if (cp >= 0x80 && cp < 0x800) return 2;
  if (cp >= 0x10000 && cp <= 0x10FFFF) return 4;
  return 3;
}
constexpr std::size_t encode_utf8(std::int32_t cp, char* out) noexcept {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  const auto u = static_cast<std::uint32_t>(cp);
  const std::size_t n = utf8_length(cp);
  switch (n) {
    case 1:
      out[0] = static_cast<char>(u);
      break;
    case 2:
      out[0] = static_cast<char>(0xC0 | (u >> 6));
      out[1] = static_cast<char>(0x80 | (u & 0x3F));
      break;
    case 3:
      out[0] = static_cast<char>(0xE0 | (u >> 12));
      out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (u & 0x3F));
      break;
    default:
      out[0] = static_cast<char>(0xF0 | (u >> 18));
      out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (u & 0x3F));
      break;
  }
  return n;
}

// The shortest digits that read back as the same finite double: the value is
// (negative ? -1 : 1) * d1.d2d3...dn * 10^exponent, with d1 non-zero unless the value is zero
// (then the one digit "0" and exponent 0). No trailing zeros.
struct ShortestDigits {
  char digits[17];
  int count;
  int exponent;
  bool negative;
};
ShortestDigits shortest_digits(double v) noexcept;

// The longest text write_positional produces (the smallest subnormal, with its sign).
inline constexpr std::size_t kMaxPositionalChars = 330;
// The positional form of shortest_digits at `out` (room for kMaxPositionalChars): no exponent,
// no point when the value is integral, no trailing zeros. Returns the end. Finite values only.
char* write_positional(char* out, double v) noexcept;
char* write_positional(char* out, const ShortestDigits& d) noexcept;

// The shortest decimal text that reads back as the same double, never with an exponent:
// "550", "0.0004", "-5", "-0"; "NaN", "inf" and "-inf" for the values that have no digits.
std::string shortest_decimal(double v);

// A count with its thousands grouped by commas: "12,345".
std::string grouped_digits(std::uint64_t n);

// Compact duration text: "30s", "1.5s", "250ms", "12µs", "0ns".
std::string compact_duration_ns(std::uint64_t ns);
// The same for whole seconds and the nanoseconds below them (a duration beyond 2^64 ns).
std::string compact_duration(std::uint64_t secs, std::uint32_t subsec_nanos);

}  // namespace velqor::text
