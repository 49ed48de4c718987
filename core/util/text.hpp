// Small text helpers shared by the whole core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velqor::text {

// The value between double quotes, with quotes, backslashes and control or other non-printable
// characters escaped; used wherever an error or a debug form shows outside text.
std::string quoted(std::string_view s);

// Trims Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, line and paragraph
// separators and the like) from both ends of a UTF-8 text.
std::string_view trim(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view s);
// Unicode lower case for the scripts e-mail addresses use; bytes that are not valid UTF-8 are
// kept as they are.
std::string lower_unicode(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The shortest decimal text that reads back as the same double, never with an exponent:
// "550", "0.0004", "-5", "-0"; "NaN", "inf" and "-inf" for the values that have no digits.
std::string shortest_decimal(double v);

// Compact duration text: "30s", "1.5s", "250ms", "12µs", "0ns".
std::string compact_duration_ns(std::uint64_t ns);

}  // namespace velqor::text
