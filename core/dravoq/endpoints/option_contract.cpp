/*
 * Builds an option contract from four texts, with number readers that word their own failures. The
 * expiration, the right and the strike are checked in that order, and the first failure returns at
 * once, so later texts are not looked at. The readers return only a short reason; the caller wraps
 * it in an error that names the field and quotes the text.
 */
#include "core/dravoq/endpoints/option_contract.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/dravoq/endpoints/normalise.hpp"
#include "core/util/civil_date.hpp"
#include "core/util/date_text.hpp"
#include "core/util/text.hpp"

namespace velqor::endpoints {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A signed 32-bit decimal: one optional sign, then digits only. Digits are taken one by one,
// so the first fault met (a non-digit or the overflow) is the one reported.
std::expected<std::int32_t, std::string_view> parse_i32(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // A lone sign ends up here, with nothing left to read.
  if (s.empty()) return std::unexpected("invalid digit found in string");
  // Wider than the result on purpose: v is within 32-bit range before each step, so v * 10 plus a
  // digit cannot overflow before the checks below see it.
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected("invalid digit found in string");
    // For a negative number the digits are subtracted, so v runs downward ("-12" goes 0, -1, -12)
    // and compares directly with the lower limit. That accepts -2147483648 while 2147483648 is too
    // large.
    v = v * 10 + (negative ? -(c - '0') : (c - '0'));
    if (v > std::numeric_limits<std::int32_t>::max())
      return std::unexpected("number too large to fit in target type");
    if (v < std::numeric_limits<std::int32_t>::min())
      return std::unexpected("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(v);
}

// A decimal number with an optional sign, fraction and exponent, or inf, infinity or nan in
// any letter case; nothing is trimmed. Out-of-range magnitudes become infinity or zero.
std::expected<double, std::string_view> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  constexpr std::string_view kInvalid = "invalid float literal";
  std::string_view s = text;
  const bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // The words are tried before the scan, which would refuse their letters. A sign before nan is
  // accepted and has no effect.
  const std::string lower = text::lower_ascii(s);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Counts the digits on both sides of the point, so "5." and ".5" pass while "." alone is
  // refused. The scan settles the grammar; the conversion itself is left to from_chars.
  std::size_t i = 0, digits = 0;
  std::int64_t scale = 0;  // decimal exponent of the first significant digit, roughly
  bool significant = false;
  for (; i < s.size() && is_digit(s[i]); ++i, ++digits) {
    significant = significant || s[i] != '0';
    scale += significant;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++digits) {
      // Zeros after the point, and the first nonzero digit with them, lower the scale: "0.001"
      // ends at -3, while "1234" ends at 4.
      if (!significant) --scale;
      significant = significant || s[i] != '0';
    }
  }
  if (digits == 0) return std::unexpected(kInvalid);
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // The exponent is capped so that a long run of digits cannot overflow it. It serves only to
    // tell overflow from underflow below, as from_chars reads the full text again.
    const bool exp_negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t first = i;
    for (; i < s.size() && is_digit(s[i]); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000);
    if (i == first) return std::unexpected(kInvalid);
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::unexpected(kInvalid);

  // from_chars takes no "+" and no exponent sign of its own for the mantissa's sign.
  const std::string_view number = text.substr(text.size() - s.size());
  double v = 0;
  auto [p, ec] =
      std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::general);
  // from_chars gives the same code for too large and too small and leaves v unset, so the
  // estimated magnitude decides: "1e400" gives 1 + 400, hence infinity, and "1e-400" gives 1 -
  // 400, hence zero.
  if (ec == std::errc::result_out_of_range) {
    v = scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != number.data() + number.size()) {
    return std::unexpected(kInvalid);
  }
  return negative ? -v : v;
}

// The message quotes the expiration as the caller wrote it, not the text with its dashes stripped.
Error expiration_error(std::string_view expiration, std::string_view reason) {
  return Error::invalid_value("contract.expiration",
                              fmt::format("invalid expiration date {}: {}", expiration, reason));
}

Error strike_error(std::string message) {
  return Error::invalid_value("contract.strike_thousandths", message);
}

}  // namespace

Result<types::Contract> make_option_contract(std::string_view symbol, std::string_view expiration,
                                             std::string_view strike, std::string_view right) {
  const auto date = parse_i32(civil::strip_date_dashes(expiration));
  if (!date) return std::unexpected(expiration_error(expiration, date.error()));
  // parse_i32 proves only that the text is a number; 20251301 gets this far and is refused for its
  // month.
  if (!civil::is_valid_yyyymmdd(*date))
    return std::unexpected(expiration_error(
        expiration,
        "not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid month, day-of-month "
        "including 4/100/400 leap rule)"));

  const auto side = parse_right_strict(right);
  if (!side) return std::unexpected(Error::invalid_value("right", side.error()));

  const auto dollars = parse_f64(strike);
  if (!dollars)
    return std::unexpected(
        strike_error(fmt::format("invalid strike price {}: {}", strike, dollars.error())));
  const double thousandths = std::round(*dollars * 1000.0);  // halves away from zero
  // parse_f64 lets inf and nan through, and nan compares false with both limits, so it needs the
  // isfinite test. The range must be settled before the cast below, which is undefined for a
  // double that does not fit.
  if (!std::isfinite(thousandths) || thousandths > std::numeric_limits<std::int32_t>::max() ||
      thousandths < std::numeric_limits<std::int32_t>::min())
    return std::unexpected(strike_error(fmt::format(
        "strike {} out of i32 range after *1000 scaling", text::shortest_decimal(*dollars))));
  // Tested after rounding, so a strike of 0.0004 becomes 0 thousandths and is refused like zero
  // itself.
  if (thousandths <= 0)
    return std::unexpected(
        strike_error(fmt::format("strike {} must be positive", text::shortest_decimal(*dollars))));

  // Here the strike is a whole number from 1 to 2147483647, so the cast loses nothing. The strict
  // parser has ruled out both sides, so a false is_call means a put. The symbol is copied into a
  // string the contract shares ownership of, independent of the caller's text.
  return types::Contract{
      .symbol = std::make_shared<const std::string>(symbol),
      .sec_type = types::SecType::Option,
      .expiration = *date,
      .strike_thousandths = static_cast<std::int32_t>(thousandths),
      .is_call = *side == Right::Call,
  };
}

}  // namespace velqor::endpoints
