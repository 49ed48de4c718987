// The cache of freed row mappings (core/dravoq/decode/row_buffer.hpp): a freed mapping's pages
// serve the next rows, which must read exactly as rows of fresh memory do, and the cache stays
// within its bounds, gives back what sits idle and is dropped in a forked child.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/dravoq/decode/row_buffer.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::decode {
namespace {

using detail::row_cache_held;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kRowsPerPage = kPage / sizeof(TradeTick);

// Empties the cache: every range in it has been idle long enough once the clock moves on.
void drain() {
  detail::row_cache_clock_ahead(static_cast<std::int64_t>(detail::kRowCacheIdleMs) + 1);
  detail::row_cache_release_idle();
  ASSERT_EQ(row_cache_held().mappings, 0u);
}

TradeTick marked(std::size_t i) {
  TradeTick t{};
  t.ms_of_day = static_cast<std::int32_t>(i) + 1;
  t.sequence = -1;
  t.price = 7.25;
  t.size = 99;
  return t;
}

// A freed mapping of `rows` rows, every byte of it written: what the cache holds after it.
const std::byte* free_dirty(std::size_t rows) {
  RowBuffer<TradeTick> dirty(rows);
  for (std::size_t i = 0; i < rows; ++i) dirty[i] = marked(i);
  const auto* at = reinterpret_cast<const std::byte*>(dirty.data());
  dirty = {};
  return at;
}

bool is_mapped(const void* at) {
  unsigned char resident = 0;
  return ::mincore(const_cast<void*>(at), kPage, &resident) == 0;
}

// `n` rows: marked(i + 1000) for the first `kept`, zero after them.
::testing::AssertionResult holds(const RowBuffer<TradeTick>& rows, std::size_t n,
                                 std::size_t kept) {
  if (rows.size() != n) return ::testing::AssertionFailure() << "size " << rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(rows[i] == (i < kept ? marked(i + 1000) : TradeTick{}))) {
      return ::testing::AssertionFailure() << "row " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

// A buffer made of a freed mapping's pages, each way there is of making one, holds the rows a
// buffer of fresh memory holds: every row not written is zero, whatever the pages held. Each case
// makes its buffer of `n` rows from a cache that holds one dirty mapping of at least `n` rows, and
// says whether it took that mapping's pages (the check that the case tests what it says).
TEST(RowCache, RowsOfAFreedMappingReadAsFreshRows) {
  struct Case {
    const char* name;
    std::size_t freed;  // rows of the freed mapping
    std::size_t n;      // rows of the new buffer
    // The new buffer, and rows [0, kept) it holds that are not zero: marked(i + 1000).
    std::function<RowBuffer<TradeTick>(std::size_t n, std::size_t& kept)> make;
  };
  const auto sized = [](std::size_t n, std::size_t& kept) {
    kept = 0;
    return RowBuffer<TradeTick>(n);
  };
  const auto reserved_then_resized = [](std::size_t n, std::size_t& kept) {
    kept = 0;
    RowBuffer<TradeTick> rows;
    rows.reserve(n);
    rows.resize(n);
    return rows;
  };
  const auto grown_from_one_page = [](std::size_t n, std::size_t& kept) {
    // The first pages of the freed mapping, then growth into the rest, behind them.
    kept = 3;
    RowBuffer<TradeTick> rows(detail::kMapThreshold / sizeof(TradeTick));
    rows.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) rows[i] = marked(i + 1000);
    rows.reserve(n);
    rows.resize(n);
    return rows;
  };
  const auto heap_rows_moved_in = [](std::size_t n, std::size_t& kept) {
    kept = 5;
    RowBuffer<TradeTick> rows;
    for (std::size_t i = 0; i < kept; ++i) rows.push_back(marked(i + 1000));
    rows.reserve(n);  // copies the heap rows into the cached pages
    rows.resize(n);
    return rows;
  };
  const std::size_t threshold_rows = detail::kMapThreshold / sizeof(TradeTick);
  const std::vector<Case> cases = {
      {"at the threshold", threshold_rows, threshold_rows, sized},
      {"a row past a page", 300 * kRowsPerPage + 1, 300 * kRowsPerPage + 1, sized},
      {"fewer rows than freed", 1000 * kRowsPerPage, 257 * kRowsPerPage + 3, sized},
      {"reserved, then resized", 700 * kRowsPerPage + 9, 700 * kRowsPerPage + 9,
       reserved_then_resized},
      {"a row short of the pages", 64 * kRowsPerPage, 64 * kRowsPerPage - 1, sized},
      {"heap rows moved in", 128 * kRowsPerPage, 100 * kRowsPerPage + 17, heap_rows_moved_in},
      {"grown into the pages behind", 2048 * kRowsPerPage, 1500 * kRowsPerPage + 5,
       grown_from_one_page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    const std::byte* freed = free_dirty(c.freed);
    ASSERT_EQ(row_cache_held().mappings, 1u);
    const std::size_t held = row_cache_held().bytes;
    std::size_t kept = 0;
    RowBuffer<TradeTick> rows = c.make(c.n, kept);
    // The buffer took the freed pages: it starts where they did, and the cache gave them up.
    EXPECT_EQ(reinterpret_cast<const std::byte*>(rows.data()), freed);
    EXPECT_LT(row_cache_held().bytes, held);
    EXPECT_TRUE(holds(rows, c.n, kept));
  }
}

// Buffers made, grown, trimmed, cleared and freed in a seeded random order, over the pieces of
// each other's pages that the cache joins and splits: each keeps its rows through every step, new
// rows read zero, and no growth is refused (a buffer grown over pieces of two system mappings
// could not be remapped again).
TEST(RowCache, BuffersMadeOfEachOthersPagesKeepTheirRows) {
  drain();
  std::mt19937 random(20261231);
  struct Held {
    RowBuffer<TradeTick> rows;
    std::size_t tag = 0;  // rows[i] == marked(tag + i)
  };
  std::vector<Held> held(12);
  const auto check = [](const Held& h) {
    for (std::size_t i = 0; i < h.rows.size(); ++i) {
      if (!(h.rows[i] == marked(h.tag + i))) return false;
    }
    return true;
  };
  std::size_t tags = 0;
  for (int step = 0; step < 3000; ++step) {
    Held& h = held[random() % held.size()];
    const std::size_t pages = std::size_t{1} << (random() % 11);  // 1 to 1024 pages
    const std::size_t n = pages * kRowsPerPage - random() % kRowsPerPage;
    switch (random() % 4) {
      case 0:  // freed, and made anew
        h.rows = {};
        h.tag = tags += 1'000'000;
        [[fallthrough]];
      case 1: {  // grown (or cut) to n rows, the new ones written
        const std::size_t old = std::min(h.rows.size(), n);
        h.rows.resize(n);
        for (std::size_t i = old; i < n; ++i) {
          ASSERT_EQ(h.rows[i], TradeTick{}) << "step " << step << ", row " << i;
          h.rows[i] = marked(h.tag + i);
        }
        break;
      }
      case 2:  // trimmed to a part of its rows
        h.rows.resize(h.rows.size() / (1 + random() % 4));
        h.rows.shrink_to_fit();
        break;
      case 3:  // grown in steps of single rows
        for (std::size_t i = 0; i < 100; ++i) h.rows.push_back(marked(h.tag + h.rows.size()));
        break;
    }
    ASSERT_TRUE(check(h)) << "step " << step;
  }
  for (const Held& h : held) EXPECT_TRUE(check(h));
}

// The pages a trim gives up are kept too, and rows handed out over them again read zero.
TEST(RowCache, PagesATrimGivesUpAreKeptAndReadZeroWhenTakenBack) {
  drain();
  constexpr std::size_t kRows = 200 * kRowsPerPage;
  RowBuffer<TradeTick> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) rows[i] = marked(i);
  const std::size_t kept = 60 * kRowsPerPage + 2;  // the last page kept holds rows past it
  rows.resize(kept);
  rows.shrink_to_fit();
  ASSERT_EQ(row_cache_held().mappings, 1u);
  EXPECT_EQ(row_cache_held().bytes, (200 - 61) * kPage);
  rows.resize(kRows);
  EXPECT_EQ(row_cache_held().mappings, 0u);  // taken back from behind the rows
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(rows[i], marked(i)) << "row " << i;
  for (std::size_t i = kept; i < kRows; ++i) ASSERT_EQ(rows[i], TradeTick{}) << "row " << i;
}

// At most kSlotsPerClass ranges of one size class (four) and kRowCacheMaxBytes together: the
// newest ranges stay, the oldest go back to the system.
TEST(RowCache, KeepsTheNewestRangesWithinItsBounds) {
  // Made first and freed in turn, oldest first: a buffer made after one was freed would take its
  // pages.
  const auto free_in_turn = [](const std::vector<std::size_t>& rows, bool dirty) {
    std::vector<RowBuffer<TradeTick>> buffers(rows.size());
    std::vector<const std::byte*> at;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      buffers[i].resize(rows[i]);
      if (dirty) std::fill(buffers[i].begin(), buffers[i].end(), marked(i));
      at.push_back(reinterpret_cast<const std::byte*>(buffers[i].data()));
    }
    for (auto& b : buffers) b = {};
    return at;
  };
  drain();
  const auto freed = free_in_turn(std::vector<std::size_t>(6, 256 * kRowsPerPage), true);  // 1 MiB
  EXPECT_EQ(row_cache_held().mappings, 4u);
  EXPECT_FALSE(is_mapped(freed[0]));
  EXPECT_FALSE(is_mapped(freed[1]));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(is_mapped(freed[i])) << i;

  // Three ranges of three classes, 560 MiB together (untouched pages: nothing resident).
  drain();
  const auto big = free_in_turn(
      {(std::size_t{300} << 20) / sizeof(TradeTick), (std::size_t{160} << 20) / sizeof(TradeTick),
       (std::size_t{100} << 20) / sizeof(TradeTick)},
      false);
  EXPECT_LE(row_cache_held().bytes, detail::kRowCacheMaxBytes);
  EXPECT_FALSE(is_mapped(big[0]));
  EXPECT_TRUE(is_mapped(big[1]));
  EXPECT_TRUE(is_mapped(big[2]));
}

// A range unused for kRowCacheIdleMs is given back at the next use of the cache.
TEST(RowCache, GivesBackWhatSatIdle) {
  drain();
  const std::byte* old = free_dirty(100 * kRowsPerPage);
  detail::row_cache_clock_ahead(static_cast<std::int64_t>(detail::kRowCacheIdleMs) - 1000);
  const std::byte* recent = free_dirty(300 * kRowsPerPage);
  ASSERT_EQ(row_cache_held().mappings, 2u);
  detail::row_cache_clock_ahead(2000);  // `old` idle past the bound, `recent` not
  const std::size_t released = metrics::counter_value("velqor.rows.cache_released_bytes");
  RowBuffer<TradeTick> rows(detail::kMapThreshold / sizeof(TradeTick));  // a use of the cache
  EXPECT_FALSE(is_mapped(old));
  EXPECT_EQ(metrics::counter_value("velqor.rows.cache_released_bytes") - released, 100 * kPage);
  EXPECT_EQ(reinterpret_cast<const std::byte*>(rows.data()), recent);
}

// A forked child gives back every range the cache held; the parent keeps them.
TEST(RowCache, AForkedChildDropsTheCache) {
  drain();
  const std::byte* freed = free_dirty(100 * kRowsPerPage);
  ASSERT_EQ(row_cache_held().mappings, 1u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = row_cache_held().mappings == 0 && row_cache_held().bytes == 0 &&
                         !is_mapped(freed);
    ::_exit(dropped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the cache";
  EXPECT_EQ(row_cache_held().mappings, 1u);
  EXPECT_TRUE(is_mapped(freed));
}

}  // namespace
}  // namespace velqor::decode
