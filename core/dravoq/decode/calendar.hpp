// Market-day rows of the calendar answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/dravoq/decode/cell.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode {

// "open", "early_close", "full_close", "weekend" (exact); anything else is UnknownEnumVariant on
// field "calendar.type".
ExtractResult<CalendarStatus> parse_calendar_day_type(std::string_view text);

// Milliseconds of the day of an "HH:MM:SS" text or a Number of milliseconds (0..86400000);
// 0 when the column is absent or the cell Null.
ExtractResult<std::int32_t> read_time_cell(Row row, bool present, std::size_t column);

// Rows from the headers "date" (optional), "type" (required), "open" and "close" (optional),
// exact names only; read row by row, each row's fields in the order date, status, open, close.
ExtractResult<TickVec<CalendarDay>> decode_calendar_days(const DataTable& table);

}  // namespace velqor::decode
