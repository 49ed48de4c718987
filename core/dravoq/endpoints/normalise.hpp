// Checks and rewrites of request parameter texts. Builders store whatever the caller gives;
// these run when the call runs, before anything is planned or sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::endpoints {

enum class Right : std::uint8_t { Call, Put, Both };

// --- text rules -------------------------------------------------------------------------

// Splits at every ",", trims Unicode white space from each piece, drops empty pieces.
std::vector<std::string> split_symbol_list(std::string_view text);
// Ascending byte order, duplicates removed.
void sort_distinct_symbols(std::vector<std::string>& symbols);

struct DashedDate {
  unsigned year, month, day;
};
// YYYY-MM-DD by shape only; the values are returned unchecked.
std::optional<DashedDate> parse_dashed_date(std::string_view text);

// --- rights and strikes -------------------------------------------------------------------

// "*" is both; otherwise c/call, p/put, both in any ASCII letter case. The failure is the
// plain invalid-right message.
std::expected<Right, std::string> parse_right(std::string_view text);
// "call", "put" or "both"; failure: invalid-parameter error for the field "right".
Result<std::string> normalize_right(std::string_view text);
// Call or put only; both fails with the single-side message.
std::expected<Right, std::string> parse_right_strict(std::string_view text);
// The empty text and "*" become "*"; anything else unchanged.
std::string normalize_strike(std::string_view text);
std::string_view right_text(Right r);

// --- dates ----------------------------------------------------------------------------------

bool is_dashed_date(std::string_view text);
std::string strip_date_dashes(std::string_view text);
// YYYY-MM-DD loses its dashes; every other text comes back unchanged.
std::string normalize_date_text(std::string_view text);
// The required-date check: YYYYMMDD or YYYY-MM-DD naming a real date in 1900-2100. The
// failure is the invalid-parameter error of the field "endpoint.params".
Status validate_yyyymmdd(std::string_view text, std::string_view name);

// --- symbol lists ---------------------------------------------------------------------------

// The list form: at least one symbol, order and repeats kept.
Result<std::vector<std::string>> parse_symbol_list(std::string_view text);
// The single-symbol form: exactly one distinct symbol.
Result<std::vector<std::string>> parse_single_symbol(std::string_view text);

// --- time of day ----------------------------------------------------------------------------

// Milliseconds of the day or H:M[:S[.f]] become HH:MM:SS.mmm; anything unreadable comes back
// unchanged for the service to judge.
std::string normalize_time_of_day(std::string_view text);

// HH:MM:SS.mmm of a millisecond of the day.
std::string format_ms_of_day(std::int64_t ms);

}  // namespace velqor::endpoints
