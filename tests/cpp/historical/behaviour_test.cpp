// Behaviours shared by every endpoint body, checked once against the DRAVOQ fake: deadlines in
// each wait state (sharded pulls included), timeouts too large for any clock, the collapse of
// concurrent session refreshes, failing and NotFound bands.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "core/async/block_on.hpp"
#include "core/async/spawn_call.hpp"
#include "core/dravoq/buffered_call.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"

namespace velqor::dravoq {
namespace {

using nlohmann::json;

const endpoints::EndpointSpec& eod() { return *endpoints::find_endpoint("stock_history_eod"); }

endpoints::RequestBuilder eod_request(std::string start, std::string end,
                                      std::uint64_t timeout_ms) {
  endpoints::RequestBuilder b(eod(), {std::string("AAPL"), std::move(start), std::move(end)});
  b.set_timeout_ms(timeout_ms);
  return b;
}

json eod_table(int rows) {
  return {{"table", testing::synthetic_table(decode::TickKind::Eod, rows)}};
}

using testing::expect_all_returned;
using testing::sharded_trade_request;

void no_sharding(config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; }

TEST(Deadline, ExpiresInEveryWaitStateAndReturnsWhatWasHeld) {
  struct Case {
    const char* name;
    json steps;
  };
  const std::vector<Case> cases = {
      {"waiting for the response head", json::array({{{"delay_ms", 2000}}, eod_table(1)})},
      {"waiting between chunks",
       json::array({{{"table", eod_table(2)["table"]}, {"chunk_rows", 1}}, {{"hang", true}}})},
      {"backing off between attempts", json::array({{{"status", 14}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DravoqFixture f(1, [](config::Config& cfg) {
      no_sharding(cfg);
      cfg.retry.initial_delay = std::chrono::seconds(5);
      cfg.retry.max_delay = std::chrono::seconds(5);
    });
    f.script("GetStockHistoryEod", json::array({c.steps}));
    auto r = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105", 300)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Request deadline exceeded after 300 ms");
    expect_all_returned(f);
  }
}

TEST(Deadline, TimeoutsBeyondAnyClockNeverFireEarly) {
  // 2^64-1 used to wrap to a negative duration (an expiry at once), values near 2^62 to zero.
  testing::DravoqFixture f(1, no_sharding);
  for (const std::uint64_t ms :
       {std::uint64_t{1} << 62, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(ms);
    f.script("GetStockHistoryEod", json::array({json::array({{{"delay_ms", 300}}, eod_table(2)})}));
    auto r = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105", ms)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(std::get<static_cast<std::size_t>(decode::TickKind::Eod)>(*r).row_count(), 2u);
  }
}

TEST(Deadline, ExpiresWhileWaitingForAPermit) {
  testing::DravoqFixture f(1, no_sharding);
  f.script("GetStockHistoryEod", json::array({json::array({{{"hang", true}}})}));
  auto holder =
      async::spawn_call(buffered_call(f.client(), eod_request("20240102", "20240105", 1500)));
  for (int i = 0; i < 200 && f.client().semaphore().available() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.client().semaphore().available(), 0u);
  auto waiter =
      runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105", 100)));
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().display(), "Request deadline exceeded after 100 ms");
  EXPECT_EQ(f.client().semaphore().waiting(), 0u);  // the cancelled waiter left the queue
  auto held = holder.take();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  expect_all_returned(f);
  EXPECT_EQ(f.requests().size(), 1u);  // the waiter never sent anything
}

TEST(SessionRefresh, ConcurrentUnauthenticatedCallsShareOneLogin) {
  constexpr int kCalls = 12;
  testing::DravoqFixture f(kCalls, no_sharding);
  json calls = json::array();
  for (int i = 0; i < kCalls; ++i) calls.push_back(json::array({{{"status", 16}}}));
  calls.push_back(json::array({eod_table(1)}));
  f.script("GetStockHistoryEod", calls);
  const int logins = f.logins();
  // A slow login keeps the refresh open until every call has sent its first request with the
  // old token and met Unauthenticated.
  f.kaevel().command("delay 0.5");
  std::vector<async::CallHandle<Result<AnyDecoded>>> running;
  for (int i = 0; i < kCalls; ++i) {
    running.push_back(
        async::spawn_call(buffered_call(f.client(), eod_request("20240102", "20240105", 20000))));
  }
  for (auto& r : running) {
    auto got = r.take();
    ASSERT_TRUE(got.has_value()) << async::describe(got.error());
    EXPECT_TRUE(got->has_value()) << "error: " << got->error().debug();
  }
  EXPECT_EQ(f.logins() - logins, 1);
  EXPECT_EQ(f.requests().size(), 2u * kCalls);
}

TEST(ShardedPull, AFailingBandCancelsTheOthersAndReturnsNoPartialResult) {
  testing::DravoqFixture f(4);
  // The first band (the only one whose request starts on 20240101) fails; every other band
  // hangs until it is cancelled.
  f.command({{"cmd", "script"},
             {"method", "GetStockHistoryTrade"},
             {"match", "20240101"},
             {"calls", json::array({json::array({{{"status", 7}, {"message", "denied"}}})})}});
  f.script("GetStockHistoryTrade", json::array({json::array({{{"hang", true}}})}));
  auto r = runtime::block_on(buffered_call(f.client(), sharded_trade_request()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "gRPC status PermissionDenied: denied");
  // The cancelled bands gave their permits and streams back before the error was returned.
  expect_all_returned(f);
}

TEST(ShardedPull, ADeadlineCancelsEveryBandBeforeReportingTimeout) {
  testing::DravoqFixture f(4);
  f.script("GetStockHistoryTrade", json::array({json::array({{{"hang", true}}})}));
  auto req = sharded_trade_request();
  req.set_timeout_ms(300);
  auto r = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Request deadline exceeded after 300 ms");
  expect_all_returned(f);  // a caller retrying at once finds the whole pool free
}

TEST(ShardedPull, NotFoundBandsFoldWhenOthersHaveRows) {
  // Whichever band asks first gets NotFound; the others deliver rows.
  testing::DravoqFixture f(2);
  auto req = sharded_trade_request();
  auto prepared = endpoints::prepare(req);
  ASSERT_TRUE(prepared.has_value());
  const auto plan = shard::plan_shards(req.endpoint(), shard::shard_request(*prepared),
                                       shard::PlannerSettings{true, std::nullopt, 2, false});
  ASSERT_TRUE(plan.has_value());
  ASSERT_GT(plan->size(), 1u);
  json calls = json::array({json::array({{{"status", 5}, {"message", "no data"}}})});
  const json rows = {{"table", testing::synthetic_table(decode::TickKind::Trade, 2)}};
  for (std::size_t i = 1; i < plan->size(); ++i) calls.push_back(json::array({rows}));
  f.script("GetStockHistoryTrade", calls);
  auto r = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(std::get<static_cast<std::size_t>(decode::TickKind::Trade)>(*r).row_count(),
            2 * (plan->size() - 1));
  EXPECT_EQ(f.requests().size(), plan->size());
}

}  // namespace
}  // namespace velqor::dravoq
