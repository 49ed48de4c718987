// Every buffered tick endpoint against the DRAVOQ fake: the request it sends, the rows it
// returns for synthetic data of its kind, and for shardable endpoints the bands and the merge.
#include "core/dravoq/buffered_call.hpp"

#include <gtest/gtest.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "core/observability/metrics.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"

namespace velqor::dravoq {
namespace {

using endpoints::EndpointSpec;
using endpoints::Param;
using endpoints::ParamValue;
using nlohmann::json;

constexpr std::string_view kSession = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";

ParamValue required_value(Param p) {
  switch (p) {
    case Param::Symbol:
      return std::string("AAPL");
    case Param::Symbols:
      return std::vector<std::string>{"AAPL"};
    case Param::Expiration:
      return std::string("20240119");
    case Param::Strike:
      return std::string("100");
    case Param::Right:
      return std::string("C");
    case Param::Date:
      return std::string("20240105");
    case Param::StartDate:
      return std::string("20240102");
    case Param::EndDate:
      return std::string("20240105");
    case Param::TimeOfDay:
      return std::string("10:00:00");
    case Param::Year:
      return std::string("2024");
    case Param::AnnualDividend:
    case Param::RateValue:
    case Param::StockPrice:
      return 1.5;
    case Param::MaxDte:
    case Param::StrikeRange:
      return std::int32_t{5};
    case Param::UseMarketValue:
    case Param::UnderlyerUseNbbo:
    case Param::Exclusive:
      return false;
    default:
      return std::string("x");
  }
}

endpoints::RequestBuilder builder_for(const EndpointSpec& e) {
  std::vector<ParamValue> required;
  for (const auto& u : e.params) {
    if (u.presence == endpoints::Presence::Required) required.push_back(required_value(u.param));
  }
  return endpoints::RequestBuilder(e, std::move(required));
}

json table_for(const EndpointSpec& e, std::size_t rows) {
  return testing::synthetic_table(e.tick, rows);
}

std::size_t row_count(const AnyDecoded& d) {
  return std::visit([](const auto& t) { return t.row_count(); }, d);
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Both forms of the body: under the configured deadline, and without one (timeout_ms 0).
class EveryTickEndpoint : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(EveryTickEndpoint, SendsItsRequestAndDecodesItsRows) {
  testing::DravoqFixture f(
      2, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  std::size_t checked = 0;
  for (const EndpointSpec& e : endpoints::kEndpoints) {
    if (e.output != endpoints::Output::Ticks) continue;
    SCOPED_TRACE(std::string(e.name));
    f.command({{"cmd", "reset"}});
    f.script(std::string(e.method()),
             json::array(
                 {json::array({{{"table", table_for(e, 3)}, {"chunk_rows", 2}, {"zstd", true}}})}));
    auto builder = builder_for(e);
    if (GetParam()) builder.set_timeout_ms(*GetParam());
    auto prepared = endpoints::prepare(builder);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    auto r = runtime::block_on(buffered_call(f.client(), builder));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->index(), static_cast<std::size_t>(e.tick));
    EXPECT_EQ(row_count(*r), 3u);
    auto reqs = f.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], std::string(e.method()));
    const auto expected = endpoints::encode_request_message(
        endpoints::build_query_info(std::string(kSession), "core-velqor",
                                    endpoints::default_query_parameters()),
        prepared->params);
    EXPECT_EQ(reqs[0]["body"], hex(expected));
    ++checked;
  }
  EXPECT_EQ(checked, 52u);
}

INSTANTIATE_TEST_SUITE_P(BufferedCall, EveryTickEndpoint,
                         ::testing::Values(std::nullopt, std::optional<std::uint64_t>(0)),
                         [](const auto& info) {
                           return info.param ? "WithoutDeadline" : "UnderDeadline";
                         });

TEST(BufferedCall, ShardableEndpointsFetchEveryBandAndMergeThem) {
  testing::DravoqFixture f(4);
  std::size_t sharded = 0;
  for (const EndpointSpec& e : endpoints::kEndpoints) {
    if (e.output != endpoints::Output::Ticks || !e.consults_planner) continue;
    SCOPED_TRACE(std::string(e.name));
    auto builder = builder_for(e);
    for (Param p : {Param::StartDate, Param::Date}) {
      if (e.has(p)) (void)builder.set(p, std::string("20240101"));
    }
    if (e.has(Param::EndDate)) (void)builder.set(Param::EndDate, std::string("20240630"));
    auto prepared = endpoints::prepare(builder);
    ASSERT_TRUE(prepared.has_value());
    const auto plan = shard::plan_shards(e, prepared->shard_view,
                                         shard::PlannerSettings{true, std::nullopt, 4, false});
    if (!plan) continue;
    f.command({{"cmd", "reset"}});
    f.script(std::string(e.method()), json::array({json::array({{{"table", table_for(e, 2)}}})}));
    auto r = runtime::block_on(buffered_call(f.client(), builder));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(row_count(*r), 2 * plan->size());
    EXPECT_EQ(f.requests().size(), plan->size());
    ++sharded;
  }
  EXPECT_GT(sharded, 0u);
}

EndpointSpec const& eod() { return *endpoints::find_endpoint("stock_history_eod"); }

endpoints::RequestBuilder eod_request(std::string start, std::string end) {
  return endpoints::RequestBuilder(eod(), {std::string("AAPL"), std::move(start), std::move(end)});
}

TEST(BufferedCall, RetryRefreshAndFailureBehaviour) {
  testing::DravoqFixture f(
      2, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  const json rows = {{"table", table_for(eod(), 1)}};
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"status", 14}}}), json::array({rows})}));
  auto retried = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  EXPECT_EQ(f.requests().size(), 2u);

  const int logins = f.logins();
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"status", 16}}}), json::array({rows})}));
  auto refreshed =
      runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(f.logins() - logins, 1);

  auto bad_date = runtime::block_on(buffered_call(f.client(), eod_request("2024/01/02", "x")));
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().display(),
            "configuration error (endpoint.params: 'start_date' must be 'YYYYMMDD' (8 digits) or "
            "'YYYY-MM-DD', got: '2024/01/02'): endpoint.params: 'start_date' must be 'YYYYMMDD' (8 "
            "digits) or 'YYYY-MM-DD', got: '2024/01/02'");
}

// Whether two results hold the same rows (field by field), columns and symbol.
::testing::AssertionResult same(const Result<AnyDecoded>& a, const Result<AnyDecoded>& b) {
  if (!a) return ::testing::AssertionFailure() << a.error().display();
  if (!b) return ::testing::AssertionFailure() << b.error().display();
  if (a->index() != b->index()) return ::testing::AssertionFailure() << "kinds differ";
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::decay_t<decltype(x)>>(*b);
        if (x.rows.size() != y.rows.size()) {
          return ::testing::AssertionFailure() << x.rows.size() << " rows vs " << y.rows.size();
        }
        if (!(x.rows == y.rows)) return ::testing::AssertionFailure() << "rows differ";
        if (!(x.columns == y.columns)) return ::testing::AssertionFailure() << "columns differ";
        return ::testing::AssertionSuccess();
      },
      *a);
}

// One stream, read chunk by chunk: however the server cuts the response (leading chunks
// without headers, headers repeated or left out), the result is the one of the whole table in
// one chunk; a retried attempt starts over, so no row is doubled.
TEST(BufferedCall, SingleStreamReadsEveryChunkOnceAsOneTable) {
  testing::DravoqFixture f(
      2, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  json table = table_for(eod(), 7);
  std::size_t id_column = 0;
  while (!table["rows"][0][id_column].is_number_integer()) ++id_column;
  for (std::size_t i = 0; i < 7; ++i) table["rows"][i][id_column] = 100 + i;
  const auto part = [&](std::size_t from, std::size_t to, bool headers) {
    json rows = json::array();
    for (std::size_t i = from; i < to; ++i) rows.push_back(table["rows"][i]);
    return json{{"headers", headers ? table["headers"] : json::array()}, {"rows", rows}};
  };
  const auto call = [&](const json& steps) {
    f.script("GetStockHistoryEod", json::array({steps}));
    return runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  };
  const auto whole = call(json::array({{{"table", table}}}));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  ASSERT_EQ(row_count(*whole), 7u);

  const json cut = json::array({{{"table", part(0, 1, false)}},
                                {{"table", part(1, 1, false)}},
                                {{"table", part(1, 3, false)}},
                                {{"table", part(3, 6, true)}, {"chunk_rows", 2}, {"zstd", true}},
                                {{"table", part(6, 7, false)}}});
  EXPECT_TRUE(same(call(cut), whole));

  // The first attempt fails after six rows; the second is read from scratch.
  json failing = cut;
  failing.erase(failing.size() - 1);
  failing.push_back({{"status", 14}});
  f.command({{"cmd", "reset"}});
  f.script("GetStockHistoryEod", json::array({failing, cut}));
  EXPECT_TRUE(same(
      runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105"))), whole));
  EXPECT_EQ(f.requests().size(), 2u);

  json drifted = part(3, 4, true);
  drifted["headers"][0] = "other";
  const auto drift = call(json::array({{{"table", part(0, 3, false)}},
                                       {{"table", part(0, 3, true)}},
                                       {{"table", drifted}}}));
  ASSERT_FALSE(drift.has_value());
  EXPECT_NE(drift.error().display().find("chunk 2 headers drifted from first-chunk schema"),
            std::string::npos)
      << drift.error().display();
}

TEST(BufferedCall, DeadlineReturnsPermitsAndZeroTimeoutRunsWithoutOne) {
  testing::DravoqFixture f(
      1, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  f.script("GetStockHistoryEod", json::array({json::array({{{"hang", true}}})}));
  auto req = eod_request("20240102", "20240105");
  req.set_timeout_ms(150);
  auto r = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Request deadline exceeded after 150 ms");
  EXPECT_EQ(f.client().semaphore().available(), 1u);
  for (std::size_t i = 0; i < f.client().pool().size(); ++i) {
    EXPECT_EQ(f.client().pool().channel(i).in_flight->load(), 0u);
  }
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"delay_ms", 300}}, {{"table", table_for(eod(), 1)}}})}));
  auto slow = eod_request("20240102", "20240105");
  slow.set_timeout_ms(0);
  auto ok = runtime::block_on(buffered_call(f.client(), slow));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
}

TEST(BufferedCall, LargeResponsesWarnOnce) {
  testing::DravoqFixture f(2, [](config::Config& c) {
    c.market_data.bulk_fetch = config::BulkFetch::Off;
    c.market_data.warn_on_buffered_threshold_bytes = 192 * 2;
  });
  f.script("GetStockHistoryEod", json::array({json::array({{{"table", table_for(eod(), 3)}}})}));
  testing::LogCapture logs;
  auto r = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(r.has_value());
  std::size_t warnings = 0;
  for (auto& e : logs.events())
    warnings += e.message.starts_with("buffered .await returned a large response");
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace velqor::dravoq
