// A segment's file name: its sequence and the first event's receive time, back from the name.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/strelq/segment_names.hpp"

namespace velqor::strelq {
namespace {

TEST(SegmentNames, TheFirstEventsTimeComesBackFromTheNameTheWriterGives) {
  const std::uint64_t times[] = {0,
                                 1,
                                 999'999'999,
                                 1'000'000'000,
                                 1'767'225'599'999'999'999u,
                                 1'798'761'632'725'295'900u,
                                 4'102'444'800'000'000'000u};
  for (std::uint64_t t : times) {
    const std::string name = segment_name(7, t);
    EXPECT_EQ(segment_sequence(name), 7u) << name;
    EXPECT_EQ(segment_first_ns(name), t) << name;
  }
}

TEST(SegmentNames, ANameTheWriterNeverGivesHasNoTime) {
  const std::string names[] = {
      "segment-0000000001-x.arrows",                           // renamed: a sequence, no time
      "segment-0000000001-20270103T020032.72529590Z.arrows",   // eight digits of nanoseconds
      "segment-0000000001-20270103T020032.725295900Z.arrow",   // another suffix
      "segment-0000000001-20271303T020032.725295900Z.arrows",  // a 13th month
      "segment-0000000001-20270103T020061.725295900Z.arrows",  // a 61st second
      "segment-0000000001-20270230T020032.725295900Z.arrows",  // 30 February
      "segment-0000000001-2027010ST020032.725295900Z.arrows",  // a letter for a digit
  };
  for (const std::string& name : names) EXPECT_EQ(segment_first_ns(name), std::nullopt) << name;
}

}  // namespace
}  // namespace velqor::strelq
