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

// --- rights and strikes -------------------------------------------------------------------

// The spellings of a right as the documentation gives them; parse_right takes each in any
// ASCII letter case. The type information lists them for the `right` parameters.
struct RightSpelling {
  std::string_view text;
  Right right;
};
inline constexpr RightSpelling kRightSpellings[] = {{"call", Right::Call}, {"put", Right::Put},
                                                    {"both", Right::Both}, {"C", Right::Call},
                                                    {"P", Right::Put},     {"*", Right::Both}};

// One of kRightSpellings in any ASCII letter case. The failure is the plain invalid-right
// message.
std::expected<Right, std::string> parse_right(std::string_view text);
// "call", "put" or "both"; failure: invalid-parameter error for the field "right".
Result<std::string> normalize_right(std::string_view text);
// Call or put only; both fails with the single-side message.
std::expected<Right, std::string> parse_right_strict(std::string_view text);
// The empty text and "*" become "*"; anything else unchanged.
std::string normalize_strike(std::string_view text);
std::string_view right_text(Right r);

// --- dates ----------------------------------------------------------------------------------
// The date shapes themselves (is_dashed_date, strip_date_dashes, normalize_date_text) are the
// shared grammar of core/util/date_text.hpp.

// The required-date check: YYYYMMDD or YYYY-MM-DD naming a real date in 1900-2100. The
// failure is the invalid-parameter error of the field "endpoint.params".
Status validate_yyyymmdd(std::string_view text, std::string_view name);

// --- symbol lists ---------------------------------------------------------------------------

// The list form: at least one symbol, order and repeats kept.
Result<std::vector<std::string>> parse_symbol_list(std::string_view text);
// The single-symbol form: exactly one distinct symbol.
Result<std::vector<std::string>> parse_single_symbol(std::string_view text);

// --- time of day ----------------------------------------------------------------------------

// A text that reads as a time of day (civil::parse_time_of_day_ms) becomes HH:MM:SS.mmm;
// anything unreadable comes back unchanged for the service to judge.
std::string normalize_time_of_day(std::string_view text);

// --- the grammar a request is held to before it is sent -----------------------------------
// The service answers a value it cannot read only after a login and, for a banded pull, once
// per band: these refuse it first (DESIGN.md, "The grammar of parameters"). Each failure is the
// invalid-parameter error of the field "endpoint.params", its text saying what to write.

// A time of day civil::parse_time_of_day_ms reads: 00:00 to 23:59:59.999, or milliseconds
// below 86,400,000. (A request leaves an empty time alone: it is no bound.)
Status validate_time_of_day(std::string_view text, std::string_view name);
// A symbol: not empty, no control character (U+0000..U+001F, U+007F..U+009F), no decimal digit
// other than 0-9 (a full-width digit reads as a digit to the eye and not to the service).
Status validate_symbol(std::string_view text, std::string_view name);
// The failure of a range (of dates, or of times of day) whose last comes before its first, each
// named with its value as given; a last equal to the first is a range.
Error reversed_range(std::string_view first_name, std::string_view first_text,
                     std::string_view last_name, std::string_view last_text);

}  // namespace velqor::endpoints
