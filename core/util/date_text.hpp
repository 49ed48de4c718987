// The shapes of date texts the caller may write: YYYYMMDD and YYYY-MM-DD. Shape only: whether
// the day exists is civil_date.hpp's judgement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/civil_date.hpp"

namespace velqor::civil {

// Ten bytes DDDD-DD-DD, every D an ASCII digit.
bool is_dashed_date(std::string_view text);
// The text with every "-" removed.
std::string strip_date_dashes(std::string_view text);
// A dashed date loses its two dashes; every other text comes back unchanged.
std::string normalize_date_text(std::string_view text);

// The fields of a YYYY-MM-DD text, or of an 8-digit YYYYMMDD text, read as written and not
// checked; absent for any other shape.
std::optional<CivilDate> read_dashed_date(std::string_view text);
std::optional<CivilDate> read_compact_date(std::string_view text);

}  // namespace velqor::civil
