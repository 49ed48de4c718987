// What a sharded pull tells the log: each band runs inside its "shard_band" span, and a band
// that ends with rows reports "shard band finished" once its permit is back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/async/block_on.hpp"
#include "core/dravoq/buffered_call.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"

namespace velqor::dravoq {
namespace {

using nlohmann::json;

std::string field(const obs::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "<absent>";
}

TEST(ShardBandEvents, EachBandRunsInItsSpanAndBandsWithRowsReportTheirEnd) {
  testing::DravoqFixture f(3);
  auto req = *endpoints::RequestBuilder::for_endpoint("stock_history_trade");
  (void)req.set("symbol", std::string("AAPL"));
  (void)req.set("start_date", std::string("20240101"));
  (void)req.set("end_date", std::string("20240630"));
  auto prepared = endpoints::prepare(req);
  ASSERT_TRUE(prepared.has_value());
  const auto plan = shard::plan_shards(req.endpoint(), shard::shard_request(*prepared),
                                       shard::PlannerSettings{true, std::nullopt, 3, false});
  ASSERT_TRUE(plan.has_value());
  ASSERT_GT(plan->size(), 2u);

  // The first band answers NotFound (folded, no rows: no event), one band ends with an empty
  // stream (an event with 0 rows), every other band sends 3 rows.
  f.command({{"cmd", "script"},
             {"method", "GetStockHistoryTrade"},
             {"match", plan->front().start},
             {"calls", json::array({json::array({{{"status", 5}, {"message", "no data"}}})})}});
  json calls = json::array({json::array()});
  const json rows = {{"table", testing::synthetic_table(decode::TickKind::Trade, 3)}};
  for (std::size_t i = 2; i < plan->size(); ++i) calls.push_back(json::array({rows}));
  f.script("GetStockHistoryTrade", calls);

  testing::LogCapture logs;
  auto r = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_TRUE(r.has_value()) << r.error().display();

  // One span per band, carrying the band in its debug form, entered at each step of the band
  // and exited at its end; the band's report of its end lies inside it.
  EXPECT_TRUE(logs.spans_balanced());
  std::map<std::uint64_t, obs::SpanRecord> bands;
  for (const auto& [phase, s] : logs.spans()) {
    if (s.name != "shard_band") continue;
    EXPECT_EQ(s.target, "velqor::dravoq::shard");
    EXPECT_EQ(s.level, obs::Level::Debug);
    bands.emplace(s.id, s);
  }
  ASSERT_EQ(bands.size(), plan->size());
  std::set<obs::Fields> seen;
  for (const auto& [id, s] : bands) seen.insert(s.fields);
  for (std::size_t i = 0; i < plan->size(); ++i) {
    EXPECT_TRUE(seen.contains(obs::Fields{{"band_start", text::quoted((*plan)[i].start)},
                                          {"band_end", text::quoted((*plan)[i].end)},
                                          {"band_right", "None"}}))
        << "band " << i;
  }
  for (const auto& e : logs.events_in_spans()) {
    if (e.event.message != "shard band finished") continue;
    ASSERT_FALSE(e.spans.empty());
    EXPECT_EQ(e.spans.back().name, "shard_band");
  }

  std::multiset<std::string> finished_rows;
  for (const auto& e : logs.with_message("shard band finished")) {
    EXPECT_EQ(e.level, obs::Level::Debug);
    EXPECT_EQ(e.target, "velqor::dravoq::endpoints");
    ASSERT_EQ(e.fields.size(), 2u);
    finished_rows.insert(field(e.fields, "rows"));
    const std::string ms = field(e.fields, "elapsed_ms");
    EXPECT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  }
  std::multiset<std::string> expected{"0"};
  for (std::size_t i = 2; i < plan->size(); ++i) expected.insert("3");
  EXPECT_EQ(finished_rows, expected);
}

TEST(ShardBandEvents, BandRightIsRecordedInItsDebugForm) {
  const shard::ShardBand band{shard::Axis::Time, std::string("put"), "09:30:00.000",
                              "12:44:59.999"};
  testing::LogCapture logs;
  {
    const obs::SpanRef span = shard::shard_band_span(band);
    const auto entered = span.enter();
  }
  const auto spans = logs.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].second.fields, (obs::Fields{{"band_start", "\"09:30:00.000\""},
                                                 {"band_end", "\"12:44:59.999\""},
                                                 {"band_right", "Some(\"put\")"}}));
}

}  // namespace
}  // namespace velqor::dravoq
