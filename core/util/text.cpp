/*
 * Text helpers for output and comparison: quoting and escaping, trimming, case folding, UTF-8
 * checks and repair, and the printing of numbers and durations. Most of the Unicode-aware
 * functions walk the input with decode_utf8, which returns 0 for bad bytes, and each decides what
 * to do with such a byte: escape it, copy it, stop or fail. Doubles go through shortest_digits,
 * then write_positional lays the digits out without an exponent. The only shared state is the
 * UTF-8 locale, created at load.
 */
#include "core/util/text.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cwctype>
#include <iterator>

#include "core/util/nonprintable_table.hpp"

namespace velqor::text {
namespace {

// The digits of lower-case hexadecimal: JSON's \u00XX escapes and lower_hex.
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 scalar at s[i]; returns its length, or 0 when the bytes are not valid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  // The caller guarantees i < s.size(). The lead byte's high bits give the length and its low bits
  // the first part of the value: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    out = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest value allowed for each length, indexed by length. It refuses overlong forms: C0 80
  // decodes to 0, below the 0x80 that two bytes require. Surrogates and values above 0x10FFFF are
  // refused as well.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// The inverse of decode_utf8, with no validation of its own: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces; the zero-width space U+200B lies just outside and is not
      // trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// A binary search, so kNonPrintable must stay sorted with ranges that don't overlap.
bool is_printable(char32_t cp) {
  // The first range that ends at or after cp holds it, or lies wholly above it.
  const auto* r = std::lower_bound(
      std::begin(detail::kNonPrintable), std::end(detail::kNonPrintable), cp,
      [](const detail::CodeRange& range, char32_t c) { return range.last < c; });
  return r == std::end(detail::kNonPrintable) || cp < r->first;
}

std::string quoted(std::string_view s, NulEscape nul) { return quoted(s, &is_printable, nul); }

// `shows` is asked only about code points from 0x80 up; ASCII controls and DEL are escaped
// whatever it would answer. Backslash and quote are escaped too, so the escapes written here can't
// be confused with the same characters in the input.
std::string quoted(std::string_view s, const std::function<bool(char32_t)>& shows,
                   NulEscape nul) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {  // a byte that is not UTF-8 shows as its hex escape
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += nul == NulEscape::Zero ? "\\0" : "\\u{0}";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && !shows(cp))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// `limit` counts input bytes, not the output, which escapes can make longer. The cut falls on a
// scalar boundary: with limit 4, "abc€" (6 bytes) stops after "abc", as the 3-byte sign would end
// at 6, and the result is "abc"... (6 bytes).
std::string quoted_excerpt(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return quoted(s);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < limit;) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    // A bad byte counts as one, just as quoted steps over it.
    const std::size_t step = n == 0 ? 1 : n;
    if (i + step > limit) break;
    i += step;
    cut = i;
  }
  return fmt::format("{}... ({} bytes)", quoted(s.substr(0, cut)), s.size());
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, b, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // step back to the start of the last scalar
    std::size_t start = e - 1;
    // Goes back over continuation bytes to a lead byte, at most four bytes in all, the longest
    // scalar, and never past the front already trimmed.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, start, cp);
    // The scalar must end exactly at `e`; otherwise stray continuation bytes follow it and
    // trimming stops there.
    if (n == 0 || start + n != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Only A to Z are folded; bytes of non-ASCII characters must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends to `out` without clearing it. Bytes from 0x80 up pass through unchecked, so the result
// is valid UTF-8 only if `s` is; utf8_lossy can prepare it.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kLowerHexDigits[c >> 4];
          out += kLowerHexDigits[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xAF becomes "af".
    out[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kLowerHexDigits[bytes[i] & 0xF];
  }
  return out;
}

namespace {

// towlower follows the process locale, which is "C" (ASCII only) unless the host program sets
// one; the built-in C.UTF-8 locale gives the Unicode mapping whatever the process locale is.
locale_t utf8_locale() {
  // Kept for the life of the process and never freed. It is null when the C library has no such
  // locale, which lower_non_ascii checks.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8;
}

// Made at load, not by the first text that needs it (on whichever thread that is): a fork while a
// thread is inside a function-local static's making leaves the child that static's guard taken
// for good.
[[maybe_unused]] const locale_t g_utf8_at_load = utf8_locale();

char32_t lower_non_ascii(char32_t cp) {
  const locale_t utf8 = utf8_locale();
  const auto c = static_cast<wint_t>(cp);
  return static_cast<char32_t>(utf8 != locale_t{} ? ::towlower_l(c, utf8) : std::towlower(c));
}

}  // namespace

// Maps one code point to one code point, so lower-case forms that need several characters are not
// produced. Bytes that are not UTF-8 are copied unchanged.
std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp);
    } else {
      // Encoded afresh, as the lower-case form may take a different number of bytes.
      append_utf8(out, lower_non_ascii(cp));
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replaces each broken sequence with one U+FFFD, not each of its bytes: E2 82 41 becomes one
// replacement followed by "A". Valid input is returned as a plain copy.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Continuation bytes needed and the allowed range of the first of them.
    int need = 0;
    // The narrowed ranges catch bad sequences at their second byte: after E0 a lower one would be
    // overlong, after ED a higher one a surrogate, after F0 overlong again, and after F4 beyond
    // 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      // A stray continuation byte or a lead byte that can't start a scalar (C0, C1, F5 and up) is
      // replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;  // the byte that broke the sequence starts the next one
    }
    // j is past the sequence on success and at the offending byte on failure; it is at least i +
    // 1, so the loop always advances.
    i = j;
  }
  return out;
}

// Needs a finite value, since the parsing relies on an exponent being there; shortest_decimal
// sorts out NaN and infinities first. For -125 it yields negative, digits "125", count 3 and
// exponent 2, the point belonging after the first digit. Zero has the single digit "0" and
// exponent 0.
ShortestDigits shortest_digits(double v) noexcept {
  // to_chars in scientific form gives the shortest round-trip digits: "-1.25e+02".
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDigits d{};
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always written
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative_exponent ? -e : e;
  return d;
}

char* write_positional(char* out, double v) noexcept {
  return write_positional(out, shortest_digits(v));
}

// Writes no terminator and returns the position after the last character; the caller provides the
// room, kMaxPositionalChars in shortest_decimal.
char* write_positional(char* out, const ShortestDigits& d) noexcept {
  if (d.negative) *out++ = '-';
  const int n = d.count;
  if (d.exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // Digits "125" with exponent -3 take two zeros after the point: 0.00125.
    for (int i = 0; i < -d.exponent - 1; ++i) *out++ = '0';
    for (int i = 0; i < n; ++i) *out++ = d.digits[i];
  } else if (d.exponent + 1 >= n) {
    // A whole number, padded up to its magnitude: digits "15" with exponent 3 give 1500, with no
    // point.
    for (int i = 0; i < n; ++i) *out++ = d.digits[i];
    for (int i = n; i < d.exponent + 1; ++i) *out++ = '0';
  } else {
    // The point falls inside the digits: "125" with exponent 1 gives 12.5.
    for (int i = 0; i <= d.exponent; ++i) *out++ = d.digits[i];
    *out++ = '.';
    for (int i = d.exponent + 1; i < n; ++i) *out++ = d.digits[i];
  }
  return out;
}

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[kMaxPositionalChars];
  return std::string(buf, write_positional(buf, v));
}

namespace {

// "1.5" + unit: the fraction's trailing zeros dropped, none shown when it is zero.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits,
                          std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padding to `digits` keeps the leading zeros that carry the place value: 50,000,000 of 9
    // digits is "050000000", which leaves "05", so 1 second prints as 1.05s.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string compact_duration_ns(std::uint64_t ns) {
  return compact_duration(ns / 1'000'000'000ULL,
                          static_cast<std::uint32_t>(ns % 1'000'000'000ULL));
}

// Picks the largest unit with a nonzero whole part; the digit count passed along matches the size
// of the remainder. 1,500,000 ns gives 1 and 500,000 of 6 digits, "1.5ms"; zero gives "0ns".
// subsec_nanos is expected below one billion, as compact_duration_ns ensures.
std::string compact_duration(std::uint64_t secs, std::uint32_t subsec_nanos) {
  if (secs > 0) return with_fraction(secs, subsec_nanos, 9, "s");
  const std::uint64_t ns = subsec_nanos;
  if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string grouped_digits(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three, never in front: in 1234567
    // before i = 1 (6 left) and i = 4 (3 left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace velqor::text
