// Behaviours shared by every endpoint body, checked once against the DRAVOQ fake: deadlines in
// each wait state, the collapse of concurrent session refreshes, NotFound bands.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "core/dravoq/buffered_call.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"

namespace velqor::dravoq {
namespace {

using nlohmann::json;

const endpoints::EndpointSpec& eod() { return *endpoints::find_endpoint("stock_history_eod"); }

endpoints::RequestBuilder eod_request(std::string start, std::string end, std::uint64_t timeout_ms) {
  endpoints::RequestBuilder b(eod(), {std::string("AAPL"), std::move(start), std::move(end)});
  b.set_timeout_ms(timeout_ms);
  return b;
}

json eod_table(int rows) {
  json r = json::array();
  for (int i = 0; i < rows; ++i) {
    r.push_back({34200000, 57600000, {{"price", {100, 8}}}, {{"price", {110, 8}}}, {{"price", {90, 8}}},
                 {{"price", {105, 8}}}, 1000, 20, 20240102 + i});
  }
  return {{"table",
           {{"headers", {"ms_of_day", "ms_of_day2", "open", "high", "low", "close", "volume", "count", "date"}},
            {"rows", r}}}};
}

void expect_all_returned(testing::DravoqFixture& f) {
  // The cancelled body gives everything back before Timeout is reported.
  EXPECT_EQ(f.client().semaphore().available(), f.client().semaphore().capacity());
  for (std::size_t i = 0; i < f.client().pool().size(); ++i) {
    EXPECT_EQ(f.client().pool().channel(i).in_flight->load(), 0u) << "channel " << i;
  }
}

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

TEST(Deadline, ExpiresWhileWaitingForAPermit) {
  testing::DravoqFixture f(1, no_sharding);
  f.script("GetStockHistoryEod", json::array({json::array({{{"hang", true}}})}));
  auto holder = asio::co_spawn(runtime::io_context(),
                               buffered_call(f.client(), eod_request("20240102", "20240105", 1500)),
                               asio::use_future);
  for (int i = 0; i < 200 && f.client().semaphore().available() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.client().semaphore().available(), 0u);
  auto waiter = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105", 100)));
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().display(), "Request deadline exceeded after 100 ms");
  EXPECT_EQ(f.client().semaphore().waiting(), 0u);  // the cancelled waiter left the queue
  EXPECT_FALSE(holder.get().has_value());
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
  std::vector<std::future<Result<AnyDecoded>>> running;
  // Hold every call at the server until all have sent their first request with the old token.
  for (int i = 0; i < kCalls; ++i) {
    running.push_back(asio::co_spawn(runtime::io_context(),
                                     buffered_call(f.client(), eod_request("20240102", "20240105", 20000)),
                                     asio::use_future));
  }
  for (auto& r : running) {
    auto got = r.get();
    EXPECT_TRUE(got.has_value()) << got.error().display();
  }
  EXPECT_EQ(f.logins() - logins, 1);
  EXPECT_EQ(f.requests().size(), 2u * kCalls);
}

TEST(ShardedPull, NotFoundBandsFoldWhenOthersHaveRows) {
  testing::DravoqFixture f(1);  // one permit: the bands run one after another, in plan order
  auto req = eod_request("20200101", "20240630", 20000);
  auto prepared = endpoints::prepare(req);
  ASSERT_TRUE(prepared.has_value());
  const auto plan = shard::plan_shards(eod(), prepared->shard_view, shard::PlannerSettings{true, std::nullopt, 1, false});
  if (!plan) GTEST_SKIP() << "a pool of one does not shard this request";
  json calls = json::array({json::array({{{"status", 5}, {"message", "no data"}}})});
  for (std::size_t i = 1; i < plan->size(); ++i) calls.push_back(json::array({eod_table(2)}));
  f.script("GetStockHistoryEod", calls);
  auto r = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(std::get<static_cast<std::size_t>(decode::TickKind::Eod)>(*r).row_count(), 2 * (plan->size() - 1));
}

}  // namespace
}  // namespace velqor::dravoq
