#include "core/strelq/batch_reader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/strelq/event_table.hpp"

namespace velqor::strelq {
namespace {

arrow::RecordBatch batch_of(std::int64_t rows) {
  std::vector<arrow::ColumnBuilder> cols;
  cols.emplace_back(arrow::DataType::Int32, 1);
  for (std::int64_t i = 0; i < rows; ++i) cols[0].append_int(i);
  auto schema =
      std::make_shared<const arrow::Schema>(arrow::Schema{{{"n", arrow::DataType::Int32, false}}});
  auto b = arrow::finish_batch(schema, cols);
  EXPECT_TRUE(b);
  return std::move(*b);
}

std::int64_t rows_of(const PullResult& r) {
  const auto* b = std::get_if<arrow::RecordBatch>(&r);
  return b ? b->num_rows() : -1;
}

TEST(BatchQueue, BatchesComeBeforeTheKeptErrorWhichComesOnceBeforeTheEnd) {
  BatchQueue q(4, Backpressure::Block);
  int woken = 0;
  EXPECT_TRUE(std::holds_alternative<PullPending>(q.poll_pop([&] { ++woken; })));
  q.push(batch_of(1));
  EXPECT_EQ(woken, 1);
  q.push(batch_of(2));
  q.set_error(Error::Stream{StreamErrorKind::Disconnected, "first"});
  q.set_error(Error::Stream{StreamErrorKind::Disconnected, "second"});  // one is kept
  q.finish();
  EXPECT_EQ(rows_of(q.poll_pop({})), 1);
  EXPECT_EQ(rows_of(q.poll_pop({})), 2);
  const PullResult e = q.poll_pop({});
  ASSERT_TRUE(std::holds_alternative<Error>(e));
  EXPECT_EQ(std::get<Error>(e).get<Error::Stream>()->message, "first");
  EXPECT_TRUE(std::holds_alternative<PullEnd>(q.poll_pop({})));
  EXPECT_TRUE(std::holds_alternative<PullEnd>(q.poll_pop({})));
}

TEST(BatchQueue, DropOldestEvictsAndCounts) {
  BatchQueue q(2, Backpressure::DropOldest);
  for (int i = 1; i <= 5; ++i) q.push(batch_of(i));
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_EQ(rows_of(q.poll_pop({})), 4);
  EXPECT_EQ(rows_of(q.poll_pop({})), 5);
}

TEST(BatchQueue, BlockWaitsForRoomAndGivesUpWhenTheReaderCloses) {
  BatchQueue q(1, Backpressure::Block);
  q.push(batch_of(1));
  std::thread producer([&] { q.push(batch_of(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rows_of(q.poll_pop({})), 1);  // makes room: the waiting push goes in
  producer.join();
  EXPECT_EQ(q.dropped(), 0u);
  std::thread blocked([&] { q.push(batch_of(3)); });
  int woken = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q.close();
  blocked.join();  // dropped, not queued
  EXPECT_EQ(rows_of(q.poll_pop([&] { ++woken; })), 2);
  EXPECT_TRUE(std::holds_alternative<PullEnd>(q.poll_pop({})));
}

TEST(BatchQueue, HaltReleasesABlockedProducer) {
  BatchQueue q(1, Backpressure::Block);
  q.push(batch_of(1));
  std::thread blocked([&] { q.push(batch_of(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  q.halt();
  blocked.join();
  EXPECT_EQ(rows_of(q.poll_pop({})), 1);
}

TEST(BatchReaderConfig, Limits) {
  using B = Backpressure;
  struct Case {
    B mode;
    std::optional<std::size_t> capacity, batch_size;
    std::size_t want_capacity, want_batch_size;
  } cases[] = {
      {B::Block, std::nullopt, std::nullopt, 4, 65536},      {B::Block, 100, 0, 4, 1},
      {B::DropOldest, 0, 5'000'000, 1, 1'048'576},           {B::DropOldest, 10'000, 7, 4096, 7},
      {B::DropOldest, std::nullopt, std::nullopt, 4, 65536},
  };
  for (const Case& c : cases) {
    const auto cfg = BatchReaderConfig::make(c.mode, c.capacity, std::nullopt, c.batch_size);
    EXPECT_EQ(cfg.capacity, c.want_capacity);
    EXPECT_EQ(cfg.batch_size, c.want_batch_size);
    EXPECT_EQ(cfg.linger, std::chrono::milliseconds(50));
  }
}

StreamEvent quote(std::int32_t ms) {
  return events::Quote{ms, 5,        1,  150.25,
                       0,  9,        2,  150.5,
                       0,  20240102, 99, std::make_shared<const Contract>(stock_contract("SPY"))};
}

StreamEvent option_trade() {
  return events::Trade{
      7,
      3,
      0,
      100,
      4,
      2.5,
      20240102,
      100,
      std::make_shared<const Contract>(option_contract("SPY", 20250117, false, 450000))};
}

// Rows of a data event fill their kind's columns and the contract's; control events add none.
TEST(BatchHandler, OneRowPerDataEventInTheFixedSchema) {
  auto q = std::make_shared<BatchQueue>(4, Backpressure::Block);
  BatchHandler h(q, BatchReaderConfig::make(Backpressure::Block, std::nullopt, 10'000, 3));
  h.deliver(quote(1));
  h.deliver(events::Connected{});
  h.deliver(events::Ping{});
  h.deliver(option_trade());
  EXPECT_TRUE(std::holds_alternative<PullPending>(q->poll_pop({})));
  h.deliver(quote(2));  // the third row cuts the batch
  const PullResult r = q->poll_pop({});
  ASSERT_EQ(rows_of(r), 3);
  const arrow::RecordBatch& b = std::get<arrow::RecordBatch>(r);
  ASSERT_EQ(b.schema().fields.size(), kBatchColumns.size());
  EXPECT_EQ(b.schema().fields[8].type, arrow::DataType::UInt64);
  const arrow::ArrowArray& a = b.array();
  auto column = [&](std::string_view name) -> const arrow::ArrowArray& {
    for (std::size_t k = 0; k < kBatchColumns.size(); ++k) {
      if (kBatchColumns[k].name == name) return *a.children[k];
    }
    throw std::logic_error("no such column");
  };
  auto null_at = [](const arrow::ArrowArray& c, int i) {
    const auto* bits = static_cast<const std::uint8_t*>(c.buffers[0]);
    return bits != nullptr && ((bits[i >> 3] >> (i & 7)) & 1) == 0;
  };
  EXPECT_FALSE(null_at(column("bid"), 0));
  EXPECT_TRUE(null_at(column("bid"), 1));
  EXPECT_TRUE(null_at(column("price"), 0));
  EXPECT_FALSE(null_at(column("price"), 1));
  EXPECT_TRUE(null_at(column("expiration"), 0));
  EXPECT_FALSE(null_at(column("expiration"), 1));
  EXPECT_EQ(column("market_price").null_count, 3);
  EXPECT_EQ(column("event_type").null_count, 0);
}

TEST(BatchHandler, LingerCutsAtThePassAfterTheRowsAge) {
  auto q = std::make_shared<BatchQueue>(4, Backpressure::Block);
  BatchHandler h(q, BatchReaderConfig::make(Backpressure::Block, std::nullopt, 0, std::nullopt));
  auto pass = [] { return DrainResult{DrainStatus::Drained, 0}; };
  h.run_pass(pass);
  EXPECT_TRUE(std::holds_alternative<PullPending>(q->poll_pop({})));
  h.deliver(quote(1));
  h.run_pass(pass);
  EXPECT_EQ(rows_of(q->poll_pop({})), 1);
  // A closed reader ends the dispatcher's loop without running the pass.
  q->close();
  bool ran = false;
  EXPECT_EQ(h.run_pass([&] {
               ran = true;
               return DrainResult{DrainStatus::Drained, 0};
             }).status,
            DrainStatus::Ended);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velqor::strelq
