/*
 * Checks that a Duration keeps the count it was built from over the whole unsigned 64-bit range,
 * while its conversion to chrono nanoseconds stops at the largest value. It also checks the
 * ordering of durations.
 */
#include "core/config/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velqor::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Every count a setting accepts reads back unchanged; only the wait saturates.
TEST(Duration, CountsReadBackExactlyAndWaitsSaturate) {
  struct Case {
    Duration d;
    std::uint64_t secs, millis;
    nanoseconds wait;
  };
  // Signed 64-bit nanoseconds end at 9'223'372'036'854'775'807, so 9'223'372'036 seconds still
  // convert exactly and one second more saturates. Milliseconds stop at kU64Max when seconds times
  // 1000 would not fit. A negative chrono value becomes zero.
  const Case cases[] = {
      {Duration::from_millis(0), 0, 0, 0ns},
      {Duration::from_millis(1500), 1, 1500, 1500ms},
      {Duration::from_millis(kU64Max), kU64Max / 1000, kU64Max, nanoseconds::max()},
      {Duration::from_secs(9'223'372'036), 9'223'372'036, 9'223'372'036'000,
       nanoseconds(9'223'372'036'000'000'000)},
      {Duration::from_secs(9'223'372'037), 9'223'372'037, 9'223'372'037'000, nanoseconds::max()},
      {Duration::from_secs(kU64Max), kU64Max, kU64Max, nanoseconds::max()},
      {Duration(250ms), 0, 250, 250ms},
      {Duration(-5s), 0, 0, 0ns},
      {Duration(nanoseconds::max()), 9'223'372'036, 9'223'372'036'854, nanoseconds::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.secs(), c.secs) << c.millis;
    EXPECT_EQ(c.d.as_millis(), c.millis) << c.millis;
    EXPECT_EQ(c.d.chrono(), c.wait) << c.millis;
  }
}

TEST(Duration, OrdersBySecondsThenNanoseconds) {
  EXPECT_LT(Duration(999ms), Duration(1s));
  EXPECT_LT(Duration::from_millis(1001), Duration::from_secs(2));
  // Both sides saturate to the same wait, so the comparison has to use the stored counts and not
  // chrono().
  EXPECT_LT(Duration(nanoseconds::max()), Duration::from_secs(kU64Max));
  EXPECT_EQ(Duration::from_millis(30'000), Duration(30s));
  EXPECT_TRUE(Duration().is_zero() && !Duration(1ns).is_zero());
}

}  // namespace
}  // namespace velqor::config
