// The one grammar of a time of day given as text, shared by the request normaliser (which
// rewrites it to HH:MM:SS.mmm) and the shard planner (which cuts windows of milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/civil_date.hpp"

namespace velqor::civil {

// Milliseconds since midnight of a time-of-day text, absent when the text does not read:
// - ASCII digits alone are milliseconds, below 86,400,000 ("930" is 00:00:00.930);
// - otherwise H:M or H:M:S, each part an unsigned decimal with an optional leading "+",
//   H <= 23, M <= 59, S <= 59; the seconds may carry a "." and a fraction of one, two or three
//   characters that read as an unsigned decimal, counting tenths, hundredths or thousandths.
// Nothing is trimmed; a third ":" or an empty part does not read.
std::optional<std::int64_t> parse_time_of_day_ms(std::string_view text);

// HH:MM:SS.mmm of a millisecond of the day (0 <= ms < 86,400,000).
std::string format_ms_of_day(std::int64_t ms);

}  // namespace velqor::civil
