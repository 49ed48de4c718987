#include "core/dravoq/decode/row_buffer.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::decode {
namespace {

using decode::TradeTick;

static_assert(std::is_same_v<TickVec<TradeTick>, RowBuffer<TradeTick>>);

TradeTick trade(std::int32_t id) {
  TradeTick t{};
  t.ms_of_day = id;
  t.sequence = id * 3;
  t.price = id + 0.5;
  return t;
}

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Rows 0..n-1 are trade(i): checks every row.
::testing::AssertionResult holds_ids(const RowBuffer<TradeTick>& rows, std::size_t n) {
  if (rows.size() != n) return ::testing::AssertionFailure() << "size " << rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(rows[i] == trade(static_cast<std::int32_t>(i)))) {
      return ::testing::AssertionFailure() << "row " << i;
    }
  }
  return ::testing::AssertionSuccess();
}

// Growth by single rows and by bulk appends, from the heap into a mapping and on within it:
// every row survives every move, storage stays 64-byte aligned, and trimming leaves capacity at
// the size without losing a row.
TEST(RowBuffer, GrowthAcrossTheMappingThresholdKeepsEveryRow) {
  constexpr std::size_t kPastThreshold = 3 * detail::kMapThreshold / sizeof(TradeTick);
  RowBuffer<TradeTick> rows;
  std::size_t n = 0;
  for (; n < 1000; ++n) rows.push_back(trade(static_cast<std::int32_t>(n)));
  ASSERT_TRUE(aligned(rows.data()));
  while (n < kPastThreshold) {
    RowBuffer<TradeTick> chunk;
    for (std::size_t i = 0; i < 7919; ++i) chunk.push_back(trade(static_cast<std::int32_t>(n + i)));
    rows.insert(rows.end(), std::make_move_iterator(chunk.begin()),
                std::make_move_iterator(chunk.end()));
    n += chunk.size();
    ASSERT_TRUE(aligned(rows.data())) << n;
  }
  ASSERT_TRUE(holds_ids(rows, n));
  EXPECT_GE(rows.capacity(), n);

  rows.shrink_to_fit();
  EXPECT_EQ(rows.capacity(), n);
  EXPECT_TRUE(aligned(rows.data()));
  ASSERT_TRUE(holds_ids(rows, n));

  // Shrinking a mapping below the threshold keeps the rows too.
  rows.resize(5);
  rows.shrink_to_fit();
  EXPECT_EQ(rows.capacity(), 5u);
  EXPECT_TRUE(holds_ids(rows, 5));
}

TEST(RowBuffer, ResizeValueInitialisesNewRows) {
  // Large enough to be a mapping, then reused after clear: new rows are zero each time.
  const std::size_t big = detail::kMapThreshold / sizeof(TradeTick) + 10;
  RowBuffer<TradeTick> rows(big);
  ASSERT_EQ(rows.size(), big);
  for (auto& r : rows) r = trade(7);
  rows.clear();
  rows.resize(3);
  for (const auto& r : rows) EXPECT_EQ(r, TradeTick{});
  RowBuffer<TradeTick> small(4);
  for (const auto& r : small) EXPECT_EQ(r, TradeTick{});
  EXPECT_EQ(small.capacity(), 4u);
}

// A mapping's pages come zeroed, so rows there are not zeroed again until rows have been handed
// out over them. Each case leaves a buffer whose first `size()` rows are kept and whose rows
// past them held data at some point (written through every way of adding rows, then dropped by
// clear, a smaller size, a trim, a move or a copy); growing it again must give zero rows there.
TEST(RowBuffer, RowsHandedOutAgainReadZeroAfterEveryWayOfDroppingThem) {
  constexpr std::size_t kBig = 3 * detail::kMapThreshold / sizeof(TradeTick) + 7;
  constexpr std::size_t kSmall = 100;  // a heap buffer's worth
  constexpr std::size_t kRowsPerPage = 4096 / sizeof(TradeTick);
  const auto filled = [](std::size_t n) {
    RowBuffer<TradeTick> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = trade(static_cast<std::int32_t>(i + 1));
    return rows;
  };
  struct Case {
    const char* name;
    std::function<RowBuffer<TradeTick>()> make;
  };
  const std::vector<Case> cases = {
      {"clear",
       [&] {
         auto rows = filled(kBig);
         rows.clear();
         return rows;
       }},
      {"resize smaller",
       [&] {
         auto rows = filled(kBig);
         rows.resize(kBig / 2 + 3);
         return rows;
       }},
      {"trimmed inside a page",  // the page kept by the trim still holds the rows past the size
       [&] {
         auto rows = filled(kBig);
         rows.resize(40 * kRowsPerPage + 5);
         rows.shrink_to_fit();
         return rows;
       }},
      {"trimmed, then grown in place",
       [&] {
         auto rows = filled(kBig);
         rows.resize(kBig / 3);
         rows.shrink_to_fit();
         rows.reserve(kBig);
         rows.resize(kBig / 3 + 1);
         rows.back() = trade(-1);
         rows.resize(kBig / 3);
         return rows;
       }},
      {"push_back",
       [&] {
         RowBuffer<TradeTick> rows;
         rows.reserve(kBig);
         for (std::size_t i = 0; i < kBig; ++i) rows.push_back(trade(static_cast<std::int32_t>(i)));
         rows.resize(1);
         return rows;
       }},
      {"emplace_back",
       [&] {
         RowBuffer<TradeTick> rows;
         rows.reserve(kBig);
         for (std::size_t i = 0; i < kBig; ++i) rows.emplace_back().ms_of_day = 9;
         rows.clear();
         return rows;
       }},
      {"insert",
       [&] {
         const auto source = filled(kBig);
         RowBuffer<TradeTick> rows;
         rows.reserve(kBig);
         rows.insert(rows.end(), source.begin(), source.end());
         rows.resize(2);
         return rows;
       }},
      {"heap rows moved into a mapping",
       [&] {
         auto rows = filled(kSmall);
         rows.resize(kSmall / 2);
         rows.reserve(kBig);  // copies the kept rows into a fresh mapping
         rows.clear();
         return rows;
       }},
      {"heap rows moved into a mapping by growth",
       [&] {
         auto rows = filled(kSmall);
         for (std::size_t i = kSmall; i < kBig; ++i) rows.push_back(trade(5));
         rows.resize(kSmall);
         return rows;
       }},
      {"moved",
       [&] {
         auto rows = filled(kBig);
         RowBuffer<TradeTick> moved(std::move(rows));
         moved.clear();
         return moved;
       }},
      {"move-assigned",
       [&] {
         auto rows = filled(kBig);
         RowBuffer<TradeTick> target = filled(3);
         target = std::move(rows);
         target.resize(1);
         return target;
       }},
      {"copied",
       [&] {
         const auto rows = filled(kBig);
         RowBuffer<TradeTick> copy = rows;
         copy.resize(kBig - 1);
         return copy;
       }},
      {"front given back",
       [&] {
         auto rows = filled(kBig);
         rows.discard_front(0, kBig / 2);
         rows.clear();
         return rows;
       }},
      {"heap buffer",
       [&] {
         auto rows = filled(kSmall);
         rows.clear();
         return rows;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowBuffer<TradeTick> rows = c.make();
    const std::size_t kept = rows.size();
    const std::vector<TradeTick> before(rows.begin(), rows.end());
    const std::size_t grown = std::max(kept + 1, std::max(rows.capacity(), kBig));
    rows.resize(grown);
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(rows[i], before[i]) << "row " << i;
    for (std::size_t i = kept; i < grown; ++i) ASSERT_EQ(rows[i], TradeTick{}) << "row " << i;
    // And once more after these zero rows were handed out and written.
    for (auto& r : rows) r = trade(3);
    rows.resize(kept);
    rows.resize(grown);
    for (std::size_t i = kept; i < grown; ++i) {
      ASSERT_EQ(rows[i], TradeTick{}) << "again, row " << i;
    }
  }
}

TEST(RowBuffer, MovesCopiesAndEmptyBuffers) {
  RowBuffer<TradeTick> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.begin(), empty.end());
  empty.shrink_to_fit();
  EXPECT_EQ(empty.capacity(), 0u);
  EXPECT_THROW((void)empty.at(0), std::out_of_range);

  for (const std::size_t n : {std::size_t{3}, detail::kMapThreshold / sizeof(TradeTick) + 1}) {
    SCOPED_TRACE(n);
    RowBuffer<TradeTick> a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(trade(static_cast<std::int32_t>(i)));
    const TradeTick* storage = a.data();

    RowBuffer<TradeTick> b(std::move(a));
    EXPECT_EQ(b.data(), storage);  // the storage itself changes hands
    EXPECT_TRUE(a.empty());        // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.capacity(), 0u);   // NOLINT(bugprone-use-after-move)

    RowBuffer<TradeTick> c = b;
    EXPECT_NE(c.data(), b.data());
    EXPECT_EQ(c, b);
    c[n - 1].ms_of_day = -1;
    EXPECT_FALSE(c == b);

    a = std::move(b);  // back into the moved-from buffer; b's storage is released once
    EXPECT_EQ(a.data(), storage);
    EXPECT_TRUE(holds_ids(a, n));
    a = std::move(c);  // over a buffer that holds rows
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.back().ms_of_day, -1);
    a = {};
    EXPECT_TRUE(a.empty());
  }

  const RowBuffer<TradeTick> listed = {trade(0), trade(1)};
  EXPECT_TRUE(holds_ids(listed, 2));
}

// Bytes the C library's allocator holds for the program, in every pool and in its own mappings.
std::size_t heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A chunk's rows (10,000 trades, about 1.2 MiB) are made on one thread and freed on another, as a
// chunk stream's are: they must be storage of their own, which goes back to the system whole,
// not heap memory that the allocator's per-thread pools would keep once it is freed.
TEST(RowBuffer, AChunksRowsAreNotHeapMemory) {
  const std::size_t before = heap_bytes();
  RowBuffer<TradeTick> rows;
  std::thread([&] {
    rows.reserve(10'000);
    for (std::size_t i = 0; i < 10'000; ++i) rows.push_back(trade(static_cast<std::int32_t>(i)));
  }).join();
  ASSERT_TRUE(holds_ids(rows, 10'000));
  EXPECT_LT(heap_bytes(), before + 64 * 1024) << "the rows came from the heap";
  rows = {};
  EXPECT_LT(heap_bytes(), before + 64 * 1024);
}

}  // namespace
}  // namespace velqor::decode
