// The number texts of the flat-file outputs, from the shortest digits that read back as the same
// double: the plain form of CSV and HTML ("470", "185.25", "0.000000001") and the JSON form
// ("470.0", "1e-9", "2.147483647e+18"), and the price rule that turns a raw cell into a number.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {

// Room for any text these functions write.
inline constexpr std::size_t kMaxNumberChars = text::kMaxPositionalChars;

// Price type 0 is 0.0; 1 to 9 divide by 10^(10 - t); 10 to 19 multiply by 10^(t - 10); any other
// type is a Codec error ("flatfile price_type 20 outside valid range [0, 19]").
Result<double> price_cell_to_f64(std::int32_t raw, std::int32_t price_type);

inline char* write_int(char* out, std::int64_t v) noexcept {
  return std::to_chars(out, out + 24, v).ptr;
}
// Positional, no exponent, no point for an integral value, no trailing zeros.
inline char* write_plain_float(char* out, double v) noexcept {
  return text::write_positional(out, v);
}
// Positional with at least one digit after the point when 1e-5 <= |v| < 1e16 (and for 0.0),
// otherwise d[.ddd]e<sign><exponent>.
char* write_json_float(char* out, double v) noexcept;

// Appends the text with '"', '&', '<' and '>' replaced by their entities.
void append_html_escaped(std::string& out, std::string_view s);
// Appends a CSV field: unchanged, or between double quotes with inner quotes doubled when it
// holds a comma, a double quote, a carriage return or a line feed.
void append_csv_field(std::string& out, std::string_view s);

}  // namespace velqor::flatfiles
