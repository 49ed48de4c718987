// US-Eastern wall-clock time of UTC instants, with the US daylight-saving rules since 1900.
// Integer arithmetic only: it runs for every timestamp cell of every row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/util/civil_date.hpp"

namespace velqor::types {

using civil::kMsPerDay;
inline constexpr std::int32_t kEasternStandardOffsetMs = -18'000'000;
inline constexpr std::int32_t kEasternDaylightOffsetMs = -14'400'000;
// 1900-01-01T00:00:00Z and 2101-01-01T00:00:00Z: the window the rules cover.
inline constexpr std::int64_t kEasternWindowStartMs = -2'208'988'800'000;
inline constexpr std::int64_t kEasternWindowEndMs = 4'133'980'800'000;

// An instant outside the window the rules cover; `raw` holds the instant's bits.
struct TimestampOutOfRange {
  std::uint64_t raw;
};

struct EasternDateTime {
  std::int32_t date;       // YYYYMMDD
  std::int32_t ms_of_day;  // 0..86399999
  friend bool operator==(const EasternDateTime&, const EasternDateTime&) = default;
};

// The UTC offset of US-Eastern time at the instant; standard time outside the window.
std::int32_t eastern_utc_offset_ms(std::int64_t epoch_ms);

// The UTC instant of a US-Eastern wall-clock date (YYYYMMDD) and time of day (ms since
// midnight, read as unsigned): nothing when the date is not positive, its year is outside
// 1900..2100, its month or day does not exist, or the time of day is past 86,399,999. The
// reading is placed by the offset at its standard-time instant, then by the offset there: a time
// in the hour skipped in spring resolves with standard time (02:30 is 07:30 UTC, like 03:30
// daylight time), one in the hour repeated in autumn to its standard-time occurrence.
std::optional<std::int64_t> timestamp_ms(std::int32_t date, std::int32_t ms_of_day) noexcept;

// The Eastern date and time of day. Instants before 1900-01-01T00:00:00Z or from
// 2101-01-01T00:00:00Z on fail with TimestampOutOfRange.
std::expected<EasternDateTime, TimestampOutOfRange> eastern_date_and_ms(std::int64_t epoch_ms);

}  // namespace velqor::types
