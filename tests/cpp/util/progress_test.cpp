// The counts of long work over the attempts of a retry sequence: a retried attempt counts only
// what goes beyond the most an earlier one had counted, so the counts never fall back and end
// at what the attempt that succeeded received.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/util/progress.hpp"

namespace velqor {
namespace {

struct Attempt {
  std::vector<std::uint64_t> chunks;  // bytes of each message; each carries one row
};

struct Case {
  const char* name;
  std::vector<Attempt> attempts;
  std::uint64_t bytes, rows;  // the counts at the end
};

TEST(AttemptTally, RetriesCountOnce) {
  const Case cases[] = {
      {"one attempt", {{{10, 20, 30}}}, 60, 3},
      {"a retry after part of the response", {{{10, 20}}, {{10, 20, 30}}}, 60, 3},
      {"a retry after nothing", {{{}}, {{10, 20, 30}}}, 60, 3},
      {"a failed attempt that got further than the next", {{{10, 20, 30}}, {{10}}, {{10, 20, 30}}},
       60, 3},
      {"three tries, each further", {{{5}}, {{5, 5}}, {{5, 5, 5}}}, 15, 3},
  };
  for (const Case& c : cases) {
    ProgressCounts counts;
    AttemptTally tally(&counts);
    std::uint64_t last_bytes = 0, last_rows = 0;
    for (const Attempt& a : c.attempts) {
      tally.begin_attempt();
      for (std::uint64_t n : a.chunks) {
        tally.bytes(n);
        tally.rows(1);
        const auto r = counts.read();
        EXPECT_GE(r.bytes, last_bytes) << c.name;
        EXPECT_GE(r.rows, last_rows) << c.name;
        last_bytes = r.bytes;
        last_rows = r.rows;
      }
    }
    const auto r = counts.read();
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.rows, c.rows) << c.name;
    // What the stream counted, which its band's end adds to the bytes of ended bands.
    EXPECT_EQ(tally.counted_bytes(), c.bytes) << c.name;
  }
}

// The bytes of the bands that have ended, beside all the bytes: what a band's whole is like.
TEST(ProgressCounts, EndedBandsKeepTheirBytes) {
  ProgressCounts counts;
  counts.set_bands(3);
  AttemptTally first(&counts), second(&counts);
  first.bytes(100);
  second.bytes(40);
  counts.band_done(first.counted_bytes());
  const auto r = counts.read();
  EXPECT_EQ(r.bytes, 140u);
  EXPECT_EQ(r.band_bytes, 100u);
  EXPECT_EQ(r.bands_done, 1u);
}

TEST(ProgressCounts, TotalsAreUnknownUntilSet) {
  ProgressCounts counts;
  EXPECT_EQ(counts.read(), ProgressCounts::Reading{});
  counts.set_bands(8);
  counts.band_done();
  counts.set_bytes_total(0);
  const auto r = counts.read();
  EXPECT_EQ(r.bands_total, 8u);
  EXPECT_EQ(r.bands_done, 1u);
  EXPECT_EQ(r.bytes_total, 0u);  // a total of nothing is a total
  AttemptTally nowhere(nullptr);
  nowhere.begin_attempt();
  nowhere.bytes(5);  // counts nothing, and does not fail
}

}  // namespace
}  // namespace velqor
