// Inputs of the date and time-of-day grammars with what they must read as. The normaliser, the
// shard planner and the option contract check each run the same table through their own
// entry, so a reader that drifts from the others fails here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velqor::testing {

struct TimeOfDayCase {
  std::string_view text;
  std::optional<std::int64_t> ms;  // absent: the text does not read
  std::string_view canonical;      // HH:MM:SS.mmm when it reads
};

inline constexpr TimeOfDayCase kTimeOfDayCases[] = {
    {"34200000", 34'200'000, "09:30:00.000"},
    {"0", 0, "00:00:00.000"},
    {"86399999", 86'399'999, "23:59:59.999"},
    {"86400000", std::nullopt, ""},
    {"99999999999999999999999", std::nullopt, ""},
    {"930", 930, "00:00:00.930"},  // digits alone are milliseconds, not HHMM
    {"9", 9, "00:00:00.009"},
    {"9:30", 34'200'000, "09:30:00.000"},
    {"09:30:00", 34'200'000, "09:30:00.000"},
    {"9:30:00.5", 34'200'500, "09:30:00.500"},
    {"09:30:00.05", 34'200'050, "09:30:00.050"},
    {"09:30:00.005", 34'200'005, "09:30:00.005"},
    {"23:59:59.999", 86'399'999, "23:59:59.999"},
    // Each part reads as the standard unsigned reader does: one leading "+" is allowed, also
    // in the fraction, whose length (not its value) says what it counts.
    {"09:30:00.+5", 34'200'050, "09:30:00.050"},
    {"+9:+30:+00", 34'200'000, "09:30:00.000"},
    {"09:30:00.+", std::nullopt, ""},
    {"-0:30", std::nullopt, ""},
    {"-5:30", std::nullopt, ""},
    {"09:30:00.1234", std::nullopt, ""},
    {"09:30:00.0005", std::nullopt, ""},
    {"09:30:00.", std::nullopt, ""},
    {"09:30.5", std::nullopt, ""},
    {"24:00:00", std::nullopt, ""},
    {"09:60:00", std::nullopt, ""},
    {"09:30:60", std::nullopt, ""},
    {"09:30:00:00", std::nullopt, ""},
    {"09:30:", std::nullopt, ""},
    {"9:", std::nullopt, ""},
    {":30", std::nullopt, ""},
    {" 9:30", std::nullopt, ""},
    {"9:30 ", std::nullopt, ""},
    {"noon", std::nullopt, ""},
    {"", std::nullopt, ""},
};

// Eight-digit dates: whether they name a real day of the years 1900 to 2100.
struct CivilDateCase {
  std::string_view yyyymmdd;
  bool valid;
};

inline constexpr CivilDateCase kCivilDateCases[] = {
    {"20240229", true},   // 2024 is a leap year
    {"20230229", false},  // 2023 is not
    {"19000229", false},  // divisible by 100 and not by 400
    {"20000229", true},   // divisible by 400
    {"21000228", true},  {"21000229", false}, {"19000101", true},  {"18991231", false},
    {"21001231", true},  {"21010101", false}, {"20240431", false}, {"20240430", true},
    {"20241231", true},  {"20241300", false}, {"20240001", false}, {"20240100", false},
    {"20240132", false}, {"00000000", false},
};

}  // namespace velqor::testing
