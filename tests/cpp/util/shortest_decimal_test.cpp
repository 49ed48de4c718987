// Numbers in messages: the shortest digits that read back as the same double, never an exponent.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/util/text.hpp"

namespace velqor::text {
namespace {

TEST(ShortestDecimal, Cases) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {
      {550, "550"},
      {-5, "-5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.0004, "0.0004"},
      {550.0005, "550.0005"},
      {2147484, "2147484"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    const std::string t = shortest_decimal(c.v);
    EXPECT_EQ(t, c.text);
    if (std::isfinite(c.v)) {  // and it reads back exactly
      double back = 1;
      std::from_chars(t.data(), t.data() + t.size(), back);
      EXPECT_EQ(std::signbit(back), std::signbit(c.v)) << t;
      EXPECT_EQ(back, c.v) << t;
    }
  }
}

}  // namespace
}  // namespace velqor::text
