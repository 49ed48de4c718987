// Days of the proleptic Gregorian calendar: the leap rule, the lengths of the months, the
// window of years the services accept (1900 to 2100), and day counts since 1970-01-01. Every
// reader of dates in the core validates through these; integer arithmetic only, usable in
// constant expressions.
#pragma once

#include <cstdint>

namespace velqor::civil {

inline constexpr std::int64_t kFirstYear = 1900;
inline constexpr std::int64_t kLastYear = 2100;
inline constexpr std::int64_t kMsPerDay = 86'400'000;

struct CivilDate {
  std::int32_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Divisible by 4 and not by 100, or divisible by 400.
constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The number of days of a month 1..12 of the year.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

// A real day of the years 1900 to 2100; any values are accepted and judged.
constexpr bool is_valid_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  return year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, static_cast<unsigned>(month));
}

// A YYYYMMDD number that names a real day of the years 1900 to 2100 (so it is above 0).
constexpr bool is_valid_yyyymmdd(std::int64_t n) {
  return n > 0 && is_valid_date(n / 10000, (n / 100) % 100, n % 100);
}

constexpr std::int32_t to_yyyymmdd(CivilDate d) {
  return static_cast<std::int32_t>(d.year * 10000 +
                                   static_cast<std::int32_t>(d.month * 100 + d.day));
}

// Integer division rounding toward negative infinity: the day of an instant before 1970 too.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 (negative before it), by the usual arithmetic over 400-year eras. The
// parts within an era are unsigned: the decoders convert every timestamp cell through here.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
constexpr std::int64_t days_from_civil(CivilDate d) {
  return days_from_civil(d.year, d.month, d.day);
}

// The date of a day count since 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int32_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2)),
                   m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1969, 12, 31) == -1);
static_assert(civil_from_days(days_from_civil(2000, 2, 29)) == CivilDate{2000, 2, 29});

}  // namespace velqor::civil
