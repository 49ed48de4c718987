// A list's Arrow data read back from a stream of its batches, and its rows made from that data by
// the calling thread and its helpers, while other threads export the same data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/arrow/stream.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/arrow/tick_import.hpp"
#include "core/util/fault_points.hpp"

namespace velqor::arrow {
namespace {

using decode::TradeTick;

// Rows whose every field differs from row to row, the contract tail present on every other row.
std::vector<TradeTick> trades(std::size_t n) {
  std::vector<TradeTick> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    TradeTick& t = rows[i];
    t.ms_of_day = static_cast<std::int32_t>(i);
    t.sequence = static_cast<std::int32_t>(3 * i);
    t.condition = i % 3 == 0 ? decode::OptI32::absent()
                             : decode::OptI32::of(static_cast<std::int32_t>(i % 97));
    t.size = static_cast<std::int32_t>(i % 1000);
    t.price = 0.25 * static_cast<double>(i);
    t.date = 20240102;
    if (i % 2 == 1) {
      t.expiration = 20240119;
      t.strike = 400.0 + static_cast<double>(i % 7);
      t.right = i % 4 == 1 ? 'C' : 'P';
    }
  }
  return rows;
}

const columns::ColumnSet kAll = columns::all_columns(decode::TickKind::Trade);

// A stream of the rows' batches, `per_batch` rows each (the last one fewer).
ArrowArrayStream stream_of(const std::vector<TradeTick>& rows, std::size_t per_batch) {
  std::vector<RecordBatch> batches;
  std::shared_ptr<const Schema> schema =
      std::make_shared<const Schema>(tick_list_schema(decode::TickKind::Trade, kAll));
  for (std::size_t at = 0; at < rows.size(); at += per_batch) {
    const std::size_t n = std::min(per_batch, rows.size() - at);
    auto b = tick_record_batch(std::span<const TradeTick>(rows.data() + at, n), kAll);
    EXPECT_TRUE(b);
    batches.push_back(std::move(*b));
  }
  ArrowArrayStream stream{};
  EXPECT_TRUE(export_stream(std::move(schema), std::move(batches), &stream));
  return stream;
}

std::shared_ptr<const TickData> read(const std::vector<TradeTick>& rows, std::size_t per_batch) {
  ArrowArrayStream stream = stream_of(rows, per_batch);
  auto data = read_tick_data(decode::TickKind::Trade, stream);
  stream.release(&stream);
  EXPECT_TRUE(data) << (data ? "" : data.error().message);
  return data ? *data : nullptr;
}

// The rows a making gave, as a vector to compare.
std::vector<TradeTick> rows_of(const std::optional<decode::AnyDecoded>& made) {
  const auto& ticks = std::get<decode::DecodedTicks<TradeTick>>(*made);
  return {ticks.rows.begin(), ticks.rows.end()};
}

bool always() { return true; }

// From 131,072 rows on the rows are made by helpers beside the calling thread; each batch's rows
// land where they belong whatever the batches' sizes, while other threads export the same data.
TEST(TickImport, RowsMadeFromTheDataAreTheRowsItWasMadeFrom) {
  struct Case {
    std::size_t rows, per_batch;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{5, 2}, Case{300'000, 300'000},
                       Case{300'000, 16'385}, Case{300'000, 7}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.per_batch << " a batch");
    const std::vector<TradeTick> rows = trades(c.rows);
    const std::shared_ptr<const TickData> data = read(rows, c.per_batch);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->rows(), c.rows);
    std::atomic<bool> making{true};
    std::vector<std::thread> exporters;
    std::atomic<std::size_t> exported{0};
    for (int k = 0; k < 2; ++k) {
      exporters.emplace_back([&] {
        do {
          auto batches = data->batches();
          ASSERT_TRUE(batches);
          std::size_t n = 0;
          for (const RecordBatch& b : *batches) n += static_cast<std::size_t>(b.num_rows());
          exported += n == c.rows ? 1 : 0;
        } while (making.load());
      });
    }
    auto made = make_tick_rows(*data, &always);
    making = false;
    for (std::thread& t : exporters) t.join();
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(rows_of(*made), rows);
    EXPECT_GE(exported.load(), 2u);
    EXPECT_EQ(std::get<decode::DecodedTicks<TradeTick>>(**made).columns.columns, kAll.columns);
  }
}

// Asked to stop, the making gives nothing, whenever it is asked: before the first row, or after
// any stretch of them (100,000 rows are made by the asking thread alone, seven stretches of 16,384
// rows, each followed by an ask); and a making with helpers asked to stop at once has them all
// ended before it returns.
TEST(TickImport, AMakingAskedToStopGivesNothing) {
  const std::vector<TradeTick> rows = trades(100'000);
  const std::shared_ptr<const TickData> data = read(rows, 30'000);
  ASSERT_TRUE(data);
  for (int stop_at = 1; stop_at <= 8; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    auto made = make_tick_rows(*data, [&] { return ++asked < stop_at; });
    ASSERT_TRUE(made);
    EXPECT_FALSE(*made);
    EXPECT_EQ(asked, stop_at);
  }
  int asked = 0;
  auto made = make_tick_rows(*data, [&] { return ++asked > 0; });
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(asked, 8);
  EXPECT_EQ(rows_of(*made), rows);
  const std::shared_ptr<const TickData> large = read(trades(400'000), 50'000);
  ASSERT_TRUE(large);
  auto stopped = make_tick_rows(*large, [] { return false; });
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

TEST(TickImport, AMakingWithoutMemoryFailsAsOutOfMemory) {
  const std::shared_ptr<const TickData> data = read(trades(10), 4);
  ASSERT_TRUE(data);
  fault_points::arm(fault_points::Point::ArrowRows);
  auto made = make_tick_rows(*data, &always);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, BatchError::Kind::OutOfMemory);
  auto again = make_tick_rows(*data, &always);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(rows_of(*again), trades(10));
}

}  // namespace
}  // namespace velqor::arrow
