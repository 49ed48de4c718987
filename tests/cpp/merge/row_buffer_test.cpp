#include "core/dravoq/decode/row_buffer.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <iterator>
#include <thread>
#include <utility>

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
