#include "core/dravoq/list_call.hpp"

#include <gtest/gtest.h>

#include "core/observability/metrics.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"

namespace velqor::dravoq {
namespace {

using nlohmann::json;
using testing::DravoqFixture;

json table(std::vector<std::string> headers, json rows) {
  return {{"table", {{"headers", headers}, {"rows", rows}}}};
}
json status(int code, std::string message = "m") {
  return {{"status", code}, {"message", message}};
}

Result<std::vector<std::string>> run(DravoqFixture& f, std::string_view endpoint,
                                     std::vector<endpoints::ParamValue> required = {},
                                     std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  auto b = endpoints::RequestBuilder::for_endpoint(endpoint);
  EXPECT_TRUE(b.has_value());
  endpoints::RequestBuilder builder(b->endpoint(), std::move(required));
  if (timeout_ms) builder.set_timeout_ms(*timeout_ms);
  return runtime::block_on(list_call(f.client(), std::move(builder)));
}

TEST(ListCall, ReturnsTheResultColumnAcrossChunksInOrder) {
  DravoqFixture f;
  f.script("GetStockListSymbols",
           json::array({json::array(
               {{{"table", {{"headers", {"symbol"}}, {"rows", {{"MSFT"}, {"AAPL"}, {"MSFT"}}}}},
                 {"chunk_rows", 2}}})}));
  auto r = run(f, "stock_list_symbols");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::string>{"MSFT", "AAPL", "MSFT"}));
  auto reqs = f.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GetStockListSymbols");

  f.script("GetOptionListExpirations",
           json::array({json::array({table({"expiration"}, json::array())})}));
  auto empty = run(f, "option_list_expirations", {std::string("SPY")});
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST(ListCall, NotFoundFailsAtOnceAndValidationComesFirst) {
  DravoqFixture f;
  f.script("GetIndexListDates", json::array({json::array({status(5, "no data")})}));
  auto r = run(f, "index_list_dates", {std::string("SPX")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "gRPC status NotFound: no data");
  EXPECT_EQ(f.requests().size(), 1u);

  auto bad = run(f, "index_list_dates", {std::string(" , ")}, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<Error::Config>()) << bad.error().display();
  EXPECT_EQ(f.requests().size(), 1u);  // nothing sent
}

TEST(ListCall, RetriesUnavailableThenSucceeds) {
  DravoqFixture f;
  const metrics::Labels label = {{"endpoint", "option_list_symbols"}};
  const auto retries = metrics::counter_value("velqor.grpc.retries", label);
  const auto errors = metrics::counter_value("velqor.grpc.errors", label);
  f.script("GetOptionListSymbols",
           json::array({json::array({status(14)}), json::array({status(14)}),
                        json::array({table({"symbol"}, {{"SPY"}})})}));
  auto r = run(f, "option_list_symbols");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<std::string>{"SPY"});
  EXPECT_EQ(metrics::counter_value("velqor.grpc.retries", label) - retries, 2u);
  EXPECT_EQ(metrics::counter_value("velqor.grpc.errors", label) - errors, 2u);
  EXPECT_EQ(f.requests().size(), 3u);
}

TEST(ListCall, UnauthenticatedRefreshesTheSessionOnce) {
  DravoqFixture f;
  const int logins = f.logins();
  f.script("GetIndexListSymbols",
           json::array({json::array({status(16)}), json::array({table({"symbol"}, {{"SPX"}})})}));
  auto r = run(f, "index_list_symbols");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(f.logins() - logins, 1);
  EXPECT_EQ(f.requests().size(), 2u);
}

TEST(ListCall, DeadlineCancelsTheStreamAndGivesThePermitBack) {
  DravoqFixture f(1);
  f.script("GetStockListSymbols", json::array({json::array({{{"hang", true}}})}));
  auto r = run(f, "stock_list_symbols", {}, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Request deadline exceeded after 200 ms");
  EXPECT_EQ(f.client().semaphore().available(), 1u);
  // The permit is usable again at once.
  f.script("GetStockListSymbols", json::array({json::array({table({"symbol"}, {{"A"}})})}));
  auto again = run(f, "stock_list_symbols", {}, 5000);
  ASSERT_TRUE(again.has_value()) << "error: " << again.error().debug();
}

}  // namespace
}  // namespace velqor::dravoq
