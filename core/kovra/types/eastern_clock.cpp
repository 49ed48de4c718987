#include "core/kovra/types/eastern_clock.hpp"

#include <array>

namespace velqor::types {
namespace {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t civil_to_days(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil days_to_civil(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr std::int64_t weekday(std::int64_t days) { return ((days + 4) % 7 + 7) % 7; }

constexpr std::int64_t nth_sunday(std::int64_t y, unsigned m, int n) {
  const std::int64_t first = civil_to_days(y, m, 1);
  return first + (7 - weekday(first)) % 7 + 7 * (n - 1);
}

constexpr std::int64_t last_sunday(std::int64_t y, unsigned m) {
  const std::int64_t last = civil_to_days(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - 1;
  return last - weekday(last);
}

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kFirstYear = 1900;
constexpr std::int64_t kLastYear = 2100;

struct DstSpan {
  std::int64_t start;  // included
  std::int64_t end;    // excluded
};

// The daylight-saving span of a year, by the rule era the year belongs to.
constexpr DstSpan dst_span(std::int64_t y) {
  const std::int64_t end_last_oct = last_sunday(y, 10) * kMsPerDay + 6 * kHourMs;
  if (y >= 2007) {
    return {nth_sunday(y, 3, 2) * kMsPerDay + 7 * kHourMs,
            nth_sunday(y, 11, 1) * kMsPerDay + 6 * kHourMs};
  }
  if (y >= 1987) return {nth_sunday(y, 4, 1) * kMsPerDay + 7 * kHourMs, end_last_oct};
  if (y == 1974) return {126'687'600'000, end_last_oct};
  if (y == 1975) return {162'370'800'000, end_last_oct};
  return {last_sunday(y, 4) * kMsPerDay + 7 * kHourMs, end_last_oct};
}

struct YearTable {
  std::array<std::int64_t, kLastYear - kFirstYear + 2> year_start_ms{};
  std::array<DstSpan, kLastYear - kFirstYear + 1> dst{};
};

constexpr YearTable make_year_table() {
  YearTable t;
  for (std::int64_t y = kFirstYear; y <= kLastYear + 1; ++y) {
    t.year_start_ms[y - kFirstYear] = civil_to_days(y, 1, 1) * kMsPerDay;
  }
  for (std::int64_t y = kFirstYear; y <= kLastYear; ++y) t.dst[y - kFirstYear] = dst_span(y);
  return t;
}

constexpr YearTable kYears = make_year_table();

static_assert(kYears.year_start_ms.front() == kEasternWindowStartMs);
static_assert(kYears.year_start_ms.back() == kEasternWindowEndMs);
static_assert(kYears.dst[2024 - kFirstYear].start == 1'710'054'000'000);
static_assert(kYears.dst[2024 - kFirstYear].end == 1'730'613'600'000);

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  return civil_to_days(y, m, d);
}

std::int32_t yyyymmdd_from_days(std::int64_t days) {
  const Civil c = days_to_civil(days);
  return static_cast<std::int32_t>(c.year * 10000 + c.month * 100 + c.day);
}

std::int32_t eastern_utc_offset_ms(std::int64_t epoch_ms) {
  if (epoch_ms < kEasternWindowStartMs || epoch_ms >= kEasternWindowEndMs) {
    return kEasternStandardOffsetMs;
  }
  // An estimate from the mean Gregorian year, corrected against the table of year starts.
  auto i = static_cast<std::size_t>((epoch_ms - kEasternWindowStartMs) / 31'556'952'000);
  if (i >= kYears.dst.size()) i = kYears.dst.size() - 1;
  while (epoch_ms < kYears.year_start_ms[i]) --i;
  while (epoch_ms >= kYears.year_start_ms[i + 1]) ++i;
  const DstSpan& s = kYears.dst[i];
  return (epoch_ms >= s.start && epoch_ms < s.end) ? kEasternDaylightOffsetMs
                                                   : kEasternStandardOffsetMs;
}

std::optional<std::int64_t> timestamp_ms(std::int32_t date, std::int32_t ms_of_day) noexcept {
  if (date <= 0 || static_cast<std::uint32_t>(ms_of_day) >= kMsPerDay) return std::nullopt;
  const std::int32_t year = date / 10000;
  const auto month = static_cast<unsigned>(date / 100 % 100);
  const auto day = static_cast<unsigned>(date % 100);
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day == 0) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  const std::int64_t local = civil_to_days(year, month, day) * kMsPerDay + ms_of_day;
  const std::int64_t first = eastern_utc_offset_ms(local - kEasternStandardOffsetMs);
  return local - eastern_utc_offset_ms(local - first);
}

std::expected<EasternDateTime, decode::ExtractError> eastern_date_and_ms(std::int64_t epoch_ms) {
  if (epoch_ms < kEasternWindowStartMs || epoch_ms >= kEasternWindowEndMs) {
    return std::unexpected(decode::ExtractError{
        decode::ExtractError::TimestampOutOfRange{static_cast<std::uint64_t>(epoch_ms)}});
  }
  const std::int64_t local = epoch_ms + eastern_utc_offset_ms(epoch_ms);
  const std::int64_t day = floor_div(local, kMsPerDay);
  return EasternDateTime{yyyymmdd_from_days(day),
                         static_cast<std::int32_t>(local - day * kMsPerDay)};
}

std::optional<std::int64_t> eastern_wall_clock_to_utc_ms(std::int32_t date,
                                                         std::int32_t ms_of_day) {
  if (date <= 0) return std::nullopt;
  const std::int32_t year = date / 10000;
  const auto month = static_cast<unsigned>((date / 100) % 100);
  const auto day = static_cast<unsigned>(date % 100);
  if (year < 1900 || year > 2100 || month < 1 || month > 12 || day == 0) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned month_days = month == 2 && leap ? 29 : kDays[month - 1];
  if (static_cast<std::uint32_t>(ms_of_day) > 86'399'999 || day > month_days) return std::nullopt;
  const std::int64_t local = civil_to_days(year, month, day) * kMsPerDay + ms_of_day;
  // The offset at the instant the reading would denote under standard time, then the offset
  // at the instant that first offset gives.
  const std::int32_t first = eastern_utc_offset_ms(local - kEasternStandardOffsetMs);
  return local - eastern_utc_offset_ms(local - first);
}

}  // namespace velqor::types
