/*
 * Turns raw price cells into doubles and writes doubles, HTML text and CSV fields. The float
 * writer works from the shortest digits and their decimal exponent, fills the caller's buffer and
 * returns the position after the last character, with no terminator. The two text functions append
 * to a string instead.
 */
#include "core/flatfiles/number_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velqor::flatfiles {
namespace {

constexpr double kPowersOfTen[20] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                     1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

}  // namespace

Result<double> price_cell_to_f64(std::int32_t raw, std::int32_t t) {
  // As unsigned a negative type becomes huge, so one comparison refuses both ends.
  if (static_cast<std::uint32_t>(t) > 19) {
    return std::unexpected(
        Error::codec(fmt::format("flatfile price_type {} outside valid range [0, {}]", t, 19)));
  }
  if (t == 0) return 0.0;
  const double v = static_cast<double>(raw);
  // Raw 18525 with type 8 is divided by 10^2 and gives 185.25.
  if (t < 10) return v / kPowersOfTen[10 - t];
  return v * kPowersOfTen[t - 10];
}

char* write_json_float(char* out, double v) noexcept {
  if (v == 0.0) {
    // Minus zero also passes the comparison with 0.0, so its sign is asked for separately.
    if (std::signbit(v)) *out++ = '-';
    *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  const text::ShortestDigits d = text::shortest_digits(v);
  if (d.exponent >= -5 && d.exponent < 16) {
    out = text::write_positional(out, d);
    // 185.25 has exponent 2 and five digits; 3 < 5, so its point is already there.
    if (d.exponent >= 0 && d.exponent + 1 >= d.count) {  // integral: no point written
      *out++ = '.';
      *out++ = '0';
    }
    return out;
  }
  if (d.negative) *out++ = '-';
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    for (int i = 1; i < d.count; ++i) *out++ = d.digits[i];
  }
  *out++ = 'e';
  *out++ = d.exponent < 0 ? '-' : '+';
  // No zero padding: an exponent of -9 adds just the digit 9 after the sign.
  return std::to_chars(out, out + 8, d.exponent < 0 ? -d.exponent : d.exponent).ptr;
}

void append_html_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

void append_csv_field(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace velqor::flatfiles
