/*
 * Pins exact results for scaled-integer prices and for conversions between UTC milliseconds and US
 * Eastern wall-clock time. The price tests drive one conversion to double and one to 64-bit
 * integer, which share a type range but treat a zero value differently. The clock tests look up an
 * offset, split an instant into date and milliseconds of day, then go back from a wall-clock
 * reading to UTC. Refusals come in two forms: an expected whose error keeps the raw input, or an
 * empty optional for a wall-clock reading. The tests share no mutable state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/dravoq/decode/errors.hpp"
#include "core/kovra/types/eastern_clock.hpp"
#include "core/kovra/types/price.hpp"

namespace velqor::types {
namespace {

// The text of a refused conversion as the row extraction reports it.
template <class T, class E>
std::string extract_text(const std::expected<T, E>& r) {
  // Wrapping the error in ExtractError works for price and clock errors alike, so one helper
  // covers both.
  return r ? std::string("<no error>") : decode::ExtractError{r.error()}.display();
}

// Offsets are milliseconds to add to UTC to get local time, hence negative: five hours behind
// here, four for daylight time.
constexpr std::int32_t EST = -18'000'000;
constexpr std::int32_t EDT = -14'400'000;

// The scale is value * 10^(type - 10): 12345 with type 8 is 12345 / 100 = 123.45. Type 0 is a
// special case that gives zero whatever the value.
TEST(PriceToF64, ScalesByTypeWithTrueDivision) {
  struct Case {
    std::int32_t value, type;
    double expected;
  };
  const std::vector<Case> cases = {
      {12345, 8, 123.45},
      {-150, 9, -15.0},
      {7, 10, 7.0},
      {5, 12, 500.0},
      {123456789, 1, 0.123456789},
      {3, 19, 3000000000.0},
      {999, 0, 0.0},
      {-7, 0, 0.0},
      {std::numeric_limits<std::int32_t>::min(), 10, -2147483648.0},
      {415000, 7, 415.0},
      {1, 1, 1e-9},
  };
  for (const auto& c : cases) {
    auto v = price_to_f64(c.value, c.type);
    ASSERT_TRUE(v) << c.value << " type " << c.type;
    // Exact equality is intended. One division by a power of ten rounds once and lands on the same
    // double as the literal, while multiplying by an inexact 0.01 may be off in the last bit.
    EXPECT_EQ(*v, c.expected) << c.value << " type " << c.type;
  }
}

TEST(PriceToF64, RefusesTypesOutsideZeroToNineteen) {
  for (std::int32_t type : {-1, -2, 20, 25, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max()}) {
    auto v = price_to_f64(100, type);
    ASSERT_FALSE(v) << type;
    // The error must carry the type as it was passed in, including negatives, because the message
    // prints it.
    EXPECT_EQ(v.error().raw, type);
  }
  // The extraction reports it with this text.
  EXPECT_EQ(extract_text(price_to_f64(1, -2)), "invalid price_type -2 (expected 0..=19)");
  EXPECT_EQ(extract_text(price_to_f64(1, 20)), "invalid price_type 20 (expected 0..=19)");
}

// A zero value succeeds before its type is looked at, so types 25 and -4 pass with it. Division
// drops the fraction: -15 with type 9 is -15 / 10 = -1, where rounding down would give -2. The
// largest case, 2147483647 * 10^9, still fits in 64 bits.
TEST(PriceToI64, TruncatesTowardZeroAndIgnoresTheTypeOfZero) {
  struct Case {
    std::int32_t value, type;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {0, 25, 0},
      {0, -4, 0},
      {123456, 8, 1234},
      {-15, 9, -1},
      {7, 12, 700},
      {1234567, 9, 123456},
      {123456, 7, 123},
      {-123456, 7, -123},
      {5, 12, 500},
      {-5, 0, 0},
      {2147483647, 19, 2147483647000000000},
  };
  for (const auto& c : cases) {
    auto v = price_to_i64(c.value, c.type);
    ASSERT_TRUE(v) << c.value << " type " << c.type;
    EXPECT_EQ(*v, c.expected) << c.value << " type " << c.type;
  }
  // The value has to be nonzero here, since zero would be accepted with the same bad type.
  EXPECT_EQ(extract_text(price_to_i64(5, 20)), "invalid price_type 20 (expected 0..=19)");
  EXPECT_EQ(extract_text(price_to_i64(5, -1)), "invalid price_type -1 (expected 0..=19)");
}

// Daylight time starts at each start instant and ends at each end instant, in every rule era.
TEST(EasternClock, OffsetAcrossTheRuleErasAndTransitions) {
  struct Span {
    const char* name;
    // Half-open range in UTC milliseconds: start is the first daylight instant, end the first
    // standard one.
    std::int64_t start, end;
  };
  const std::vector<Span> spans = {
      {"1900 last Sunday of April", -2198768400000, -2183047200000},
      {"1966", -116442000000, -100116000000},
      {"1974 January", 126687600000, 152085600000},
      {"1975 February", 162370800000, 183535200000},
      {"1986 last era year", 514969200000, 530690400000},
      {"1987 first Sunday of April", 544604400000, 562140000000},
      {"1999", 923209200000, 941349600000},
      {"2006 last year of the old rule", 1143961200000, 1162101600000},
      {"2007 second Sunday of March", 1173596400000, 1194156000000},
      {"2024", 1710054000000, 1730613600000},
      {"2100", 4108690800000, 4129250400000},
  };
  for (const auto& s : spans) {
    SCOPED_TRACE(s.name);
    // Probing one millisecond either side of both ends catches an off-by-one at the changeover;
    // the midpoint shows that daylight time holds in between.
    EXPECT_EQ(eastern_utc_offset_ms(s.start - 1), EST);
    EXPECT_EQ(eastern_utc_offset_ms(s.start), EDT);
    EXPECT_EQ(eastern_utc_offset_ms((s.start + s.end) / 2), EDT);
    EXPECT_EQ(eastern_utc_offset_ms(s.end - 1), EDT);
    EXPECT_EQ(eastern_utc_offset_ms(s.end), EST);
  }
}

TEST(EasternClock, StandardTimeOutsideTheWindow) {
  EXPECT_EQ(eastern_utc_offset_ms(4118083200000), EDT);  // 2100-07-01
  EXPECT_EQ(eastern_utc_offset_ms(4133980800000), EST);  // 2101-01-01
  // 180 days into 2101 is 30 June, a summer date that still gets standard time because the rules
  // stop at the end of 2100. The LL suffix matters: the product, 15552000000, overflows a 32-bit
  // int.
  EXPECT_EQ(eastern_utc_offset_ms(4133980800000 + 180LL * 86400000), EST);
  EXPECT_EQ(eastern_utc_offset_ms(-2224886400000), EST);  // 1899-07-01
  // The offset lookup has no error result, so even the extreme inputs must yield standard time
  // without overflowing on the way.
  EXPECT_EQ(eastern_utc_offset_ms(std::numeric_limits<std::int64_t>::min()), EST);
  EXPECT_EQ(eastern_utc_offset_ms(std::numeric_limits<std::int64_t>::max()), EST);
  EXPECT_EQ(eastern_utc_offset_ms(-2208988800000), EST);  // 1900-01-01, first instant
}

// The offset is added first and the day split afterwards, so epoch 0 becomes 19:00 on 1969-12-31.
// The two 01:30 rows of 2024-11-03 are an hour apart in UTC yet give the same reading, so this
// direction loses information.
TEST(EasternClock, DateAndMsOfDay) {
  struct Case {
    std::int64_t epoch_ms;
    std::int32_t date, ms_of_day;
  };
  const std::vector<Case> cases = {
      {1710054000000, 20240310, 10800000},  // 03:00 daylight, the first daylight instant
      {1710053999999, 20240310, 7199999},   // 01:59:59.999 standard
      {0, 19691231, 68400000},
      {4133980799999, 21001231, 68399999},
      {1730611800000, 20241103, 5400000},  // 01:30 daylight, before the fall-back
      {1730615400000, 20241103, 5400000},  // 01:30 standard, after it
      {1710513000250, 20240315, 37800250},
      {1710537300000, 20240315, 62100000},
      {1705375800000, 20240115, 81000000},
      {-2208988800000, 18991231, 68400000},  // 1900-01-01T00:00Z, the lower bound
      {951800400000, 20000229, 0},           // 2000-02-29 midnight Eastern
  };
  for (const auto& c : cases) {
    auto r = eastern_date_and_ms(c.epoch_ms);
    ASSERT_TRUE(r) << c.epoch_ms;
    EXPECT_EQ(r->date, c.date) << c.epoch_ms;
    EXPECT_EQ(r->ms_of_day, c.ms_of_day) << c.epoch_ms;
  }
}

TEST(EasternClock, RefusesInstantsOutsideTheWindow) {
  // The window is bounded in UTC, lower end included and upper end excluded: these are the first
  // instant past the top and the last one before the bottom.
  for (std::int64_t ms : {std::int64_t{4133980800000}, std::int64_t{-2208988800001},
                          std::numeric_limits<std::int64_t>::min()}) {
    auto r = eastern_date_and_ms(ms);
    ASSERT_FALSE(r) << ms;
    // The error holds the instant as unsigned 64-bit, so a negative input is compared in its
    // wrapped form: -2208988800001 becomes 18446741864720751615.
    EXPECT_EQ(r.error().raw, static_cast<std::uint64_t>(ms));
  }
  EXPECT_EQ(extract_text(eastern_date_and_ms(4133980800000)),
            "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion "
            "window");
}

// Wall-clock readings back to UTC, across both changeovers and the ends of the window.
TEST(EasternClock, WallClockToUtc) {
  struct Case {
    std::int32_t date, ms_of_day;
    // Empty when the date or the time of day is not a valid reading within 1900 to 2100.
    std::optional<std::int64_t> utc;
  };
  // A reading in the skipped hour takes the standard offset: 02:30 + 5 h is 07:30 UTC. The last
  // reading of 2100 maps almost five hours past the limit that eastern_date_and_ms accepts, so it
  // cannot be converted back.
  const std::vector<Case> cases = {
      {20240102, 34'200'000, 1'704'205'800'000},  // 09:30 EST
      {20240710, 34'200'000, 1'720'618'200'000},  // 09:30 EDT
      {20240310, 9'000'000, 1'710'055'800'000},   // 02:30 in the skipped hour
      {20240310, 7'200'000, 1'710'054'000'000},   // 02:00 and 03:00 give one instant
      {20240310, 10'800'000, 1'710'054'000'000},
      {20241103, 5'400'000, 1'730'615'400'000},  // 01:30 in the repeated hour: the second one
      {19000101, 0, -2'208'970'800'000},
      {21001231, 86'399'999, 4'133'998'799'999},
      {20240229, 0, 1'709'182'800'000},
      {20230229, 0, std::nullopt},
      {0, 0, std::nullopt},
      {-20240101, 0, std::nullopt},
      {18991231, 0, std::nullopt},
      {21010101, 0, std::nullopt},
      {20241301, 0, std::nullopt},
      {20240100, 0, std::nullopt},
      {20240101, 86'400'000, std::nullopt},
      {20240101, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing whole optionals checks presence and value together, so a refused reading matches
    // only nullopt.
    EXPECT_EQ(timestamp_ms(c.date, c.ms_of_day), c.utc)
        << c.date << " " << c.ms_of_day;
  }
}

}  // namespace
}  // namespace velqor::types
