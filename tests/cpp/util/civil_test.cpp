// The shared calendar and time-of-day grammar on their own: every day of the window against a
// plain day-by-day count, and the tables the normaliser and the planner also run.
#include <gtest/gtest.h>

#include <string>

#include "core/util/civil_date.hpp"
#include "core/util/date_text.hpp"
#include "core/util/time_of_day.hpp"
#include "tests/cpp/support/grammar_cases.hpp"

namespace velqor::civil {
namespace {

// Walks the calendar one day at a time from 1900-01-01, whose day number is known, and checks
// the leap rule, the month lengths and both day-number conversions on the way.
TEST(CivilDate, EveryDayOfTheWindow) {
  std::int64_t n = -25'567;  // 1900-01-01
  for (std::int32_t y = 1900; y <= 2100; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const unsigned length = m == 2 ? (y % 400 == 0 || (y % 4 == 0 && y % 100 != 0) ? 29 : 28)
                              : (m == 4 || m == 6 || m == 9 || m == 11) ? 30
                                                                        : 31;
      ASSERT_EQ(days_in_month(y, m), length) << y << "-" << m;
      for (unsigned d = 1; d <= 32; ++d) {
        const bool real = d <= length;
        ASSERT_EQ(is_valid_date(y, m, d), real) << y << "-" << m << "-" << d;
        ASSERT_EQ(is_valid_yyyymmdd(y * 10000 + m * 100 + d), real);
        if (!real) continue;
        ASSERT_EQ(days_from_civil(y, m, d), n);
        ASSERT_EQ(civil_from_days(n), (CivilDate{y, m, d}));
        ++n;
      }
    }
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
}

TEST(CivilDate, SharedTable) {
  for (const auto& c : testing::kCivilDateCases) {
    EXPECT_EQ(is_valid_yyyymmdd(std::stoll(std::string(c.yyyymmdd))), c.valid) << c.yyyymmdd;
    const auto d = read_compact_date(c.yyyymmdd);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(is_valid_date(d->year, d->month, d->day), c.valid) << c.yyyymmdd;
  }
  for (std::int64_t n : {0LL, -20240101LL, 220240101LL, 2147483647LL})
    EXPECT_FALSE(is_valid_yyyymmdd(n));
}

TEST(CivilDate, TextShapes) {
  EXPECT_EQ(read_dashed_date("2024-13-45"), (CivilDate{2024, 13, 45}));  // shape only
  EXPECT_EQ(read_compact_date("20241345"), (CivilDate{2024, 13, 45}));
  for (const char* t : {"2024-1-31", "20240131", "2024/01/31", "2024-01-31 ", "-2024-01-31"})
    EXPECT_FALSE(read_dashed_date(t).has_value()) << t;
  for (const char* t : {"2024013", "202401311", "2024-01-31", "2024013a", "+2024013", ""})
    EXPECT_FALSE(read_compact_date(t).has_value()) << t;
}

TEST(TimeOfDay, SharedTable) {
  for (const auto& c : testing::kTimeOfDayCases) {
    EXPECT_EQ(parse_time_of_day_ms(c.text), c.ms) << c.text;
    if (c.ms) {
      EXPECT_EQ(format_ms_of_day(*c.ms), c.canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace velqor::civil
