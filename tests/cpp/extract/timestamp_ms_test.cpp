#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/kovra/types/eastern_clock.hpp"

namespace velqor::types {
namespace {

constexpr std::int64_t kHour = 3'600'000;

TEST(TimestampMs, KnownInstants) {
  struct Case {
    std::int32_t date, ms_of_day;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {20240102, 34'200'000, 1'704'205'800'000},  // 09:30 standard: 14:30 UTC
      {20240710, 34'200'000, 1'720'618'200'000},  // 09:30 daylight: 13:30 UTC
      {20240310, 9'000'000, 1'710'055'800'000},   // 02:30 in the skipped hour: 07:30 UTC
      {20241103, 5'400'000, 1'730'615'400'000},   // 01:30 in the repeated hour: 06:30 UTC
      {19000101, 0, -2'208'970'800'000},
      {21001231, 86'399'999, 4'133'998'799'999},  // past the rules' window: standard time
      {20240229, 0, 1'709'182'800'000},
      {20230229, 0, std::nullopt},
      {0, 0, std::nullopt},
      {0, 34'200'000, std::nullopt},
      {20240101, 86'400'000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_ms(c.date, c.ms_of_day), c.expected) << c.date << ' ' << c.ms_of_day;
  }
}

// Around each changeover of every rule era: the hour before and after each change, the skipped
// spring hour (standard time: 02:00 and 03:00 are one instant) and the repeated autumn hour (its
// standard-time occurrence).
TEST(TimestampMs, ChangeoverDaysOfEachEra) {
  struct Case {
    std::int32_t year;
    unsigned month, day;
    std::int32_t ms_of_day;
    int utc_minus_local_hours;
  };
  const auto at = [](int h, int m = 0, int s = 0, int ms = 0) {
    return static_cast<std::int32_t>(h * kHour + m * 60'000 + s * 1'000 + ms);
  };
  const std::vector<Case> cases = {
      // 1974: daylight time from January 6.
      {1974, 1, 6, at(1, 59, 59, 999), 5},
      {1974, 1, 6, at(2, 30), 5},
      {1974, 1, 6, at(3), 4},
      {1974, 1, 5, at(12), 5},
      {1974, 10, 27, at(0, 59, 59, 999), 4},
      {1974, 10, 27, at(1, 30), 5},
      {1974, 10, 27, at(2), 5},
      // 1975: from February 23.
      {1975, 2, 23, at(1, 59), 5},
      {1975, 2, 23, at(2), 5},
      {1975, 2, 23, at(3), 4},
      {1975, 2, 22, at(23), 5},
      {1975, 10, 26, at(0, 30), 4},
      {1975, 10, 26, at(1, 30), 5},
      // 1986: the last Sunday of April.
      {1986, 4, 27, at(1, 59, 59, 999), 5},
      {1986, 4, 27, at(2, 15), 5},
      {1986, 4, 27, at(3), 4},
      {1986, 4, 20, at(12), 5},
      {1986, 10, 26, at(0, 59), 4},
      {1986, 10, 26, at(1), 5},
      // 2006: the first Sunday of April to the last Sunday of October.
      {2006, 4, 2, at(1, 59, 59, 999), 5},
      {2006, 4, 2, at(2, 30), 5},
      {2006, 4, 2, at(3), 4},
      {2006, 3, 12, at(12), 5},
      {2006, 10, 29, at(0, 59, 59, 999), 4},
      {2006, 10, 29, at(1, 59, 59, 999), 5},
      {2006, 11, 5, at(12), 5},
      // 2007: the second Sunday of March to the first Sunday of November.
      {2007, 3, 11, at(1, 59, 59, 999), 5},
      {2007, 3, 11, at(2, 30), 5},
      {2007, 3, 11, at(3), 4},
      {2007, 4, 1, at(12), 4},
      {2007, 10, 28, at(12), 4},
      {2007, 11, 4, at(0, 59, 59, 999), 4},
      {2007, 11, 4, at(1, 30), 5},
      {2007, 11, 4, at(2), 5},
  };
  for (const auto& c : cases) {
    const std::int32_t date = c.year * 10000 + static_cast<std::int32_t>(c.month * 100 + c.day);
    SCOPED_TRACE(::testing::Message() << date << ' ' << c.ms_of_day);
    const std::int64_t local = days_from_civil(c.year, c.month, c.day) * kMsPerDay + c.ms_of_day;
    EXPECT_EQ(timestamp_ms(date, c.ms_of_day), local + c.utc_minus_local_hours * kHour);
  }
  // 02:00 and 03:00 of a spring changeover name the same instant.
  EXPECT_EQ(timestamp_ms(20070311, at(2)), timestamp_ms(20070311, at(3)));
}

TEST(TimestampMs, DomainEdges) {
  const std::int32_t noon = 12 * kHour;
  const std::vector<std::pair<std::int32_t, std::int32_t>> absent = {
      {18991231, noon},
      {21010101, 0},
      {-20240102, noon},
      {20240230, noon},
      {20240431, noon},
      {20240100, noon},
      {20240001, noon},
      {20241301, noon},
      {20240132, noon},
      {19000229, noon},
      {21000229, noon},
      {20240102, -1},
      {20240102, 86'400'000},
      {20240102, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<std::int32_t>::max(), 0},
      {std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (const auto& [date, ms] : absent) {
    EXPECT_EQ(timestamp_ms(date, ms), std::nullopt) << date << ' ' << ms;
  }
  const std::vector<std::pair<std::int32_t, std::int32_t>> present = {
      {19000101, 0},          {20000229, noon},       {20240229, 86'399'999},
      {21001231, 86'399'999}, {19691231, 19 * kHour},  // the epoch itself
  };
  for (const auto& [date, ms] : present) {
    EXPECT_NE(timestamp_ms(date, ms), std::nullopt) << date << ' ' << ms;
  }
  EXPECT_EQ(timestamp_ms(19691231, 19 * kHour), 0);
}

}  // namespace
}  // namespace velqor::types
