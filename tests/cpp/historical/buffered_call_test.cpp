// Every buffered tick endpoint against the DRAVOQ fake: the request it sends, read back by the
// messages protoc generates from core/proto/service.proto; the rows it returns, field by field;
// and for every shardable endpoint the request of each band and the order of the merged rows.
#include "core/dravoq/buffered_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/version.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/python_oracle.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"

namespace velqor::dravoq {
namespace {

using endpoints::EndpointSpec;
using endpoints::Param;
using endpoints::ParamValue;
using nlohmann::json;
using testing::SyntheticRow;

// request_case expects this session id in the query info of the requests it describes, so it has
// to equal the one the fixture's client sends.
constexpr std::string_view kSession = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";

// A value for each parameter and what must reach the wire for it.
struct Sample {
  ParamValue given;
  json sent;
};

// Many samples differ from their wire form, so a builder that merely forwards its input is caught:
// "2024-01-19" must leave as "20240119", "C" as "call", an empty strike as "*". Others must pass
// unchanged, such as MinTime "09:31", which gains no seconds although TimeOfDay "10:00" becomes
// "10:00:00.000".
Sample sample(Param p) {
  switch (p) {
    case Param::Symbol:
      return {std::string("AAPL"), "AAPL"};
    case Param::Symbols:
      // The empty middle symbol must survive; dropping it would shift MSFT to second place.
      return {std::vector<std::string>{"AAPL", "", "MSFT"}, {"AAPL", "", "MSFT"}};
    case Param::Expiration:
      return {std::string("2024-01-19"), "20240119"};
    case Param::Strike:
      return {std::string(""), "*"};
    case Param::Right:
      return {std::string("C"), "call"};
    case Param::Date:
      return {std::string("2024-01-05"), "20240105"};
    case Param::StartDate:
      return {std::string("2024-01-02"), "20240102"};
    case Param::EndDate:
      return {std::string("20240105"), "20240105"};
    case Param::TimeOfDay:
      return {std::string("10:00"), "10:00:00.000"};
    case Param::RequestType:
      return {std::string("TRADE"), "TRADE"};
    case Param::Year:
      return {std::string("2024"), "2024"};
    case Param::Interval:
      return {std::string("1m"), "1m"};
    case Param::StartTime:
      return {std::string("10:00:00"), "10:00:00"};
    case Param::EndTime:
      // An empty end time is sent as empty text. It neither falls back to the default "16:00:00"
      // nor counts as absent.
      return {std::string(""), ""};
    case Param::Venue:
      return {std::string("utp"), "utp"};
    case Param::RateType:
      return {std::string("treasury_y1"), "treasury_y1"};
    case Param::Version:
      return {std::string("1"), "1"};
    case Param::MinTime:
      return {std::string("09:31"), "09:31"};
    case Param::AnnualDividend:
      return {1.25, 1.25};
    case Param::RateValue:
      return {-0.5, -0.5};
    case Param::StockPrice:
      return {101.5, 101.5};
    case Param::MaxDte:
      // Zero is a set value here: the field has to be present with 0, not left out as if unset.
      return {std::int32_t{0}, 0};
    case Param::StrikeRange:
      return {std::int32_t{-3}, -3};
    case Param::UseMarketValue:
    case Param::UnderlyerUseNbbo:
      return {true, true};
    case Param::Exclusive:
      // The opposite of the default true, so the check can tell an option that was set from one
      // left alone. The two booleans above do the same against a default of false.
      return {false, false};
  }
  // Reached only by a Param that no case names; null stands for a field absent from the wire.
  return {std::monostate{}, nullptr};
}

// What a request carries when the builder starts from its defaults.
json default_sent(Param p) {
  switch (p) {
    case Param::Strike:
      return "*";
    case Param::Right:
      return "both";
    case Param::Interval:
      return "1s";
    case Param::StartTime:
      return "09:30:00";
    case Param::EndTime:
      return "16:00:00";
    case Param::Venue:
      return "nqb";
    case Param::RateType:
      return "sofr";
    case Param::Version:
      return "latest";
    case Param::Exclusive:
      return true;
    case Param::UseMarketValue:
    case Param::UnderlyerUseNbbo:
      return false;
    default:
      // Required parameters may land here too; make_request replaces their entry with the sample,
      // so null remains only for optional ones nobody set.
      return nullptr;  // absent
  }
}

// A request of the endpoint: every parameter in `given` set to its sample (or the value
// named), the rest as the builder starts.
struct Request {
  endpoints::RequestBuilder builder;
  std::map<Param, json> sent;  // what each parameter puts on the wire
};

// Later sources win: defaults first, then samples, then `values`. Text in `values` is copied into
// `sent` as it stands, so callers must give it in wire form ("20240102", not "2024-01-02"). An
// entry for a parameter the endpoint lacks is ignored, because both loops walk e.params only.
Request make_request(const EndpointSpec& e, const std::map<Param, std::string>& values,
                     bool every_option) {
  // Required values are gathered before the builder exists, since its constructor takes them as
  // one list by position; the order of e.params is that position.
  std::vector<ParamValue> required;
  std::map<Param, json> sent;
  for (const auto& u : e.params) {
    sent[u.param] = default_sent(u.param);
    if (u.presence == endpoints::Presence::Required) {
      required.push_back(sample(u.param).given);
      sent[u.param] = sample(u.param).sent;
    }
  }
  Request r{endpoints::RequestBuilder(e, std::move(required)), std::move(sent)};
  for (const auto& u : e.params) {
    if (u.presence != endpoints::Presence::Required && every_option) {
      EXPECT_TRUE(r.builder.set(u.param, sample(u.param).given).has_value());
      r.sent[u.param] = sample(u.param).sent;
    }
    // Runs for required parameters as well, which is how the sharding test replaces the sample
    // dates with its own range.
    if (auto v = values.find(u.param); v != values.end()) {
      EXPECT_TRUE(r.builder.set(u.param, v->second).has_value());
      r.sent[u.param] = v->second;
    }
  }
  return r;
}

// The parameter message a request must parse back as, field by field, in the names of the
// endpoint table (the Python side checks that the .proto declares exactly these fields).
json meant_params(const EndpointSpec& e, const std::map<Param, json>& sent) {
  // Walks the message layout rather than the parameters, because the two differ: four parameters
  // fold into one Contract field, and a Spare field has no parameter and must be absent. Any other
  // field name has to be a parameter name present in `sent`, as the optional is dereferenced and
  // at() throws on a missing key.
  json params = json::object();
  for (const auto& f : e.layout) {
    const std::string name(f.name);
    if (f.kind == proto::FieldKind::Contract) {
      params[name] = {{"symbol", sent.at(Param::Symbol)},
                      {"expiration", sent.at(Param::Expiration)},
                      {"strike", sent.at(Param::Strike)},
                      {"right", sent.at(Param::Right)}};
    } else if (f.kind == proto::FieldKind::Spare) {
      params[name] = nullptr;
    } else {
      const json& v = sent.at(*endpoints::param_by_name(f.name));
      // A repeated field can be fed by a single text parameter. The braces wrap it in an array, so
      // "AAPL" is expected as ["AAPL"]; a list is used as it is.
      params[name] = f.kind == proto::FieldKind::RepeatedText && v.is_string() ? json{v} : v;
    }
  }
  return params;
}

// Pairs the recorded bytes of one request with the values they should decode to. Nothing is
// compared here: the tests collect these cases and hand them to requests_parse_back in one batch
// at their end.
json request_case(const EndpointSpec& e, const json& recorded, const json& params) {
  return {{"endpoint", e.name},
          {"request", e.request_message()},
          {"hex", recorded["body"]},
          {"query_info",
           {{"session_uuid", kSession},
            {"client_type", "core-velqor"},
            {"client_version", kVersion},
            {"query_parameters", {{"client", "desk"}}}}},
          {"params", params}};
}

// Turns the recorded hex text back into raw bytes, two digits at a time ("4142" gives "AB").
// Protobuf stores strings verbatim, so the result can be searched for a band's start or right
// without parsing the message.
std::string body_bytes(const json& recorded) {
  const std::string hex = recorded["body"];
  std::string out;
  // Testing i + 1 keeps substr on whole pairs and makes an empty body give an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Contract columns travel only in the answers of option endpoints.
bool with_contract(const EndpointSpec& e) { return e.has(Param::Expiration); }

::testing::AssertionResult rows_are(const AnyDecoded& d, const std::vector<SyntheticRow>& want,
                                    bool contract) {
  return std::visit([&](const auto& t) { return testing::rows_match(t.rows, want, contract); }, d);
}

// Both forms of the body: under the configured deadline, and without one (timeout_ms 0).
class EveryTickEndpoint : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

// The suite parameter steers two things at once: without a value the options keep their defaults
// and the configured deadline applies; with the value 0 every optional parameter is set and the
// timeout is switched off.
TEST_P(EveryTickEndpoint, SendsItsRequestAndDecodesItsRows) {
  // With bulk fetch on, a shardable endpoint could split into several requests, and the check for
  // exactly one below would not hold.
  testing::DravoqFixture f(
      2, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  json cases = json::array();
  std::size_t checked = 0;
  for (const EndpointSpec& e : endpoints::kEndpoints) {
    if (e.output != endpoints::Output::Ticks) continue;
    SCOPED_TRACE(std::string(e.name));
    // One run sets every option, the other leaves them at their defaults.
    Request req = make_request(e, {}, GetParam().has_value());
    const auto rows = testing::synthetic_rows(3);
    // The fixture is shared by the whole loop. Without this reset, the requests of earlier
    // endpoints would still be counted, and it must come before the script for this endpoint.
    f.command({{"cmd", "reset"}});
    const json table = testing::synthetic_table(e.tick, rows, with_contract(e));
    // Three rows at two per chunk arrive as chunks of 2 and 1, compressed, so decoding also has to
    // join rows across a chunk boundary.
    const json chunks = {{"table", table}, {"chunk_rows", 2}, {"zstd", true}};
    f.script(std::string(e.method()), json::array({json::array({chunks})}));
    if (GetParam()) req.builder.set_timeout_ms(*GetParam());
    auto r = runtime::block_on(buffered_call(f.client(), req.builder));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Holds only while the alternatives of AnyDecoded stand in the same order as the TickKind
    // values; code that picks an alternative by casting the kind relies on this too.
    EXPECT_EQ(r->index(), static_cast<std::size_t>(e.tick));
    EXPECT_TRUE(rows_are(*r, rows, with_contract(e)));
    auto reqs = f.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], std::string(e.method()));
    cases.push_back(request_case(e, reqs[0], meant_params(e, req.sent)));
    ++checked;
  }
  // Guards the filter at the top of the loop: endpoints skipped by mistake would otherwise go
  // unnoticed. Adding or removing a tick endpoint in the table means changing this number.
  EXPECT_EQ(checked, 52u);
  EXPECT_TRUE(testing::requests_parse_back(cases));
}

INSTANTIATE_TEST_SUITE_P(BufferedCall, EveryTickEndpoint,
                         ::testing::Values(std::nullopt, std::optional<std::uint64_t>(0)),
                         [](const auto& info) {
                           // Tests whether the optional holds a value, not whether that value is
                           // nonzero, so the optional holding 0 is named WithoutDeadline.
                           return info.param ? "WithoutDeadline" : "UnderDeadline";
                         });

// The contract a band's rows carry: strikes fall from band to band and row to row, so the
// contract order of the merge is the reverse of the plan order.
SyntheticRow band_row(std::size_t band, std::size_t row, const shard::ShardBand& b) {
  // Ids stay distinct as long as a band has at most ten rows. Band 2, row 1 gets id 22 and strike
  // 978; band 0, row 0 gets id 1 and strike 999. A band without a right yields calls.
  const auto id = static_cast<std::int64_t>(10 * band + row + 1);
  return {id, {20240119, static_cast<std::int32_t>(1000 - id), b.right == "put" ? 'P' : 'C'}};
}

// Every shardable endpoint, on both axes where it has both: a request that the planner cuts,
// one request per band carrying that band's window and right in the right fields, and the
// bands' rows merged in plan order, or in contract order where rows carry contracts.
class EveryShardableEndpoint : public ::testing::TestWithParam<shard::Axis> {};

TEST_P(EveryShardableEndpoint, FetchesEveryBandAndMergesThem) {
  const shard::Axis axis = GetParam();
  // Used for both the fixture and the planner settings below. The plan computed here must equal
  // the one buffered_call makes for itself, or the scripted bands would not fit the requests.
  constexpr std::uint32_t kPool = 8;
  testing::DravoqFixture f(kPool);
  json cases = json::array();
  std::size_t sharded = 0;
  for (const EndpointSpec& e : endpoints::kEndpoints) {
    if (e.shard == endpoints::ShardRule::Never) continue;
    // The time axis cuts one day by its window; the at-time endpoints have no window.
    if (axis == shard::Axis::Time && !e.has(Param::StartTime)) continue;
    SCOPED_TRACE(std::string(e.name));
    std::map<Param, std::string> values = {{Param::StartDate, "20240102"}};
    // Four days give the date axis something to cut; a single day leaves only its time window to
    // cut.
    values[Param::EndDate] = axis == shard::Axis::Date ? "20240105" : "20240102";
    if (axis == shard::Axis::Time) {
      values[Param::StartTime] = "09:30:00";
      values[Param::EndTime] = "09:50:00";
    }
    if (e.has(Param::Interval)) values[Param::Interval] = "tick";  // bars are never cut in time
    Request req = make_request(e, values, false);
    auto prepared = endpoints::prepare(req.builder);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    // Planning from the prepared request, not from the raw builder, gives the planner the
    // normalised values that the real call works with.
    const auto plan = shard::plan_shards(e, shard::shard_request(*prepared),
                                         shard::PlannerSettings{true, std::nullopt, kPool, false});
    ASSERT_TRUE(plan.has_value()) << "the request was not cut";
    ASSERT_EQ(plan->front().axis, axis);

    f.command({{"cmd", "reset"}});
    std::vector<SyntheticRow> sent_rows;
    for (std::size_t b = 0; b < plan->size(); ++b) {
      const shard::ShardBand& band = (*plan)[b];
      std::vector<SyntheticRow> rows = {band_row(b, 0, band), band_row(b, 1, band)};
      // Bands may share a start and differ only in their right, so the start alone would not tell
      // a call band from a put band.
      json match = json::array({band.start});
      if (band.right) match.push_back(*band.right);
      const json table = testing::synthetic_table(e.tick, rows, with_contract(e));
      f.command({{"cmd", "script"},
                 {"method", std::string(e.method())},
                 {"match", match},
                 {"calls", json::array({json::array({{{"table", table}}})})}});
      // Rows are appended in plan order whatever order the bands finish in, which is the order
      // expected of the merge when no contract sort applies.
      sent_rows.insert(sent_rows.end(), rows.begin(), rows.end());
    }
    auto r = runtime::block_on(buffered_call(f.client(), req.builder));
    ASSERT_TRUE(r.has_value()) << r.error().display();

    // Each band asked once, with its own window and right.
    auto reqs = f.requests();
    ASSERT_EQ(reqs.size(), plan->size());
    std::vector<int> asked(plan->size(), 0);
    for (const json& q : reqs) {
      const std::string body = body_bytes(q);
      // Recognises the band by the same texts the script matched on: its start and, where it has
      // one, its right.
      const auto band = std::find_if(plan->begin(), plan->end(), [&](const shard::ShardBand& b) {
        return body.find(b.start) != std::string::npos &&
               (!b.right || body.find(*b.right) != std::string::npos);
      });
      ASSERT_NE(band, plan->end()) << "a request of no band";
      // Counting per band catches a swap that the total cannot: with two bands, one asked twice
      // and the other never gives {2, 0}, although two requests were sent.
      ++asked[static_cast<std::size_t>(band - plan->begin())];
      // Starts from a fresh copy for each request, then overwrites the window on the band's own
      // axis only; the other axis must go out exactly as the caller asked.
      std::map<Param, json> sent = req.sent;
      const bool date = band->axis == shard::Axis::Date;
      sent[date ? Param::StartDate : Param::StartTime] = band->start;
      sent[date ? Param::EndDate : Param::EndTime] = band->end;
      if (band->right) sent[Param::Right] = *band->right;
      cases.push_back(request_case(e, q, meant_params(e, sent)));
    }
    EXPECT_EQ(asked, std::vector<int>(plan->size(), 1));

    // Plan order, then contract order where the rows carry contracts.
    if (with_contract(e) && decode::kind_spec(e.tick).contract_tail) {
      // Expiration is the same throughout, so strike decides. Two bands are sent as ids 1, 2, 11,
      // 12 with strikes 999, 998, 989, 988 and must come back as 12, 11, 2, 1. A stable sort keeps
      // plan order among equal contracts.
      std::stable_sort(sent_rows.begin(), sent_rows.end(), [](const auto& a, const auto& b) {
        return std::tie(a.contract.expiration, a.contract.strike, a.contract.right) <
               std::tie(b.contract.expiration, b.contract.strike, b.contract.right);
      });
    }
    EXPECT_TRUE(rows_are(*r, sent_rows, with_contract(e)));
    ++sharded;
  }
  // The time run skips the five shardable endpoints that have no start time, hence 20 instead of
  // 25.
  EXPECT_EQ(sharded, axis == shard::Axis::Date ? 25u : 20u);
  EXPECT_TRUE(testing::requests_parse_back(cases));
}

INSTANTIATE_TEST_SUITE_P(BufferedCall, EveryShardableEndpoint,
                         ::testing::Values(shard::Axis::Date, shard::Axis::Time),
                         [](const auto& info) {
                           return info.param == shard::Axis::Date ? "DateBands" : "TimeBands";
                         });

json table_for(const EndpointSpec& e, std::size_t rows) {
  return testing::synthetic_table(e.tick, rows);
}

std::size_t row_count(const AnyDecoded& d) {
  return std::visit([](const auto& t) { return t.row_count(); }, d);
}

EndpointSpec const& eod() { return *endpoints::find_endpoint("stock_history_eod"); }

endpoints::RequestBuilder eod_request(std::string start, std::string end) {
  return endpoints::RequestBuilder(eod(), {std::string("AAPL"), std::move(start), std::move(end)});
}

TEST(BufferedCall, RetryRefreshAndFailureBehaviour) {
  testing::DravoqFixture f(
      2, [](config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; });
  const json rows = {{"table", table_for(eod(), 1)}};
  // Status 14 is Unavailable, which is retried: the second scripted call answers with rows, making
  // two requests for one result.
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"status", 14}}}), json::array({rows})}));
  auto retried = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  EXPECT_EQ(f.requests().size(), 2u);

  const int logins = f.logins();
  // Status 16 is Unauthenticated: the call must log in once more and repeat the request. Logins
  // are compared as a difference because the fixture has already logged in.
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"status", 16}}}), json::array({rows})}));
  auto refreshed =
      runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(f.logins() - logins, 1);

  // Both dates are malformed, and the error names start_date.
  auto bad_date = runtime::block_on(buffered_call(f.client(), eod_request("2024/01/02", "x")));
  ASSERT_FALSE(bad_date.has_value());
  EXPECT_EQ(bad_date.error().display(),
            "configuration error (endpoint.params: 'start_date' must be 'YYYYMMDD' (8 digits) or "
            "'YYYY-MM-DD', got: '2024/01/02'): endpoint.params: 'start_date' must be 'YYYYMMDD' (8 "
            "digits) or 'YYYY-MM-DD', got: '2024/01/02'");
}

// Whether two results hold the same rows (field by field), columns and symbol.
::testing::AssertionResult same(const Result<AnyDecoded>& a, const Result<AnyDecoded>& b) {
  // Failures are reported first, since the code below dereferences both results. The index check
  // must likewise precede std::get, which throws when the two hold different kinds.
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
  // Gives the rows ids 100 to 106 in the first integer column, so a lost, doubled or misplaced row
  // changes the comparison.
  for (std::size_t i = 0; i < 7; ++i) table["rows"][i][id_column] = 100 + i;
  // Takes rows from `from` up to but not including `to`; part(1, 1, false) is thus a chunk with
  // neither rows nor headers.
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

  // Carries 1 + 0 + 2 + 3 + 1 = 7 rows. The first three chunks come before any headers, so their
  // rows can only be decoded once the fourth step names the columns.
  const json cut = json::array({{{"table", part(0, 1, false)}},
                                {{"table", part(1, 1, false)}},
                                {{"table", part(1, 3, false)}},
                                {{"table", part(3, 6, true)}, {"chunk_rows", 2}, {"zstd", true}},
                                {{"table", part(6, 7, false)}}});
  EXPECT_TRUE(same(call(cut), whole));

  // The first attempt fails after six rows; the second is read from scratch.
  json failing = cut;
  // Swaps the last step, which carries row 6, for an Unavailable status, so the attempt breaks
  // with rows 0 to 5 already delivered.
  failing.erase(failing.size() - 1);
  failing.push_back({{"status", 14}});
  f.command({{"cmd", "reset"}});
  f.script("GetStockHistoryEod", json::array({failing, cut}));
  EXPECT_TRUE(same(
      runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105"))), whole));
  EXPECT_EQ(f.requests().size(), 2u);

  // Headers first appear in chunk 1, which sets the schema; the renamed column comes in chunk 2.
  // Chunks count from zero, and the one without headers counts too.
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
  // The pool has one permit, so 1 means it is back. The loop below checks the same for the
  // streams: none may still be counted as in flight on any channel.
  EXPECT_EQ(f.client().semaphore().available(), 1u);
  for (std::size_t i = 0; i < f.client().pool().size(); ++i) {
    EXPECT_EQ(f.client().pool().channel(i).in_flight->load(), 0u);
  }
  f.script("GetStockHistoryEod",
           json::array({json::array({{{"delay_ms", 300}}, {{"table", table_for(eod(), 1)}}})}));
  auto slow = eod_request("20240102", "20240105");
  // Zero means no deadline, not one that has already passed: the answer delayed by 300 ms must
  // still arrive.
  slow.set_timeout_ms(0);
  auto ok = runtime::block_on(buffered_call(f.client(), slow));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
}

TEST(BufferedCall, LargeResponsesWarnOnce) {
  testing::DravoqFixture f(2, [](config::Config& c) {
    c.market_data.bulk_fetch = config::BulkFetch::Off;
    // At 384 bytes the threshold is low enough for three rows to cross it.
    c.market_data.warn_on_buffered_threshold_bytes = 192 * 2;
  });
  f.script("GetStockHistoryEod", json::array({json::array({{{"table", table_for(eod(), 3)}}})}));
  testing::LogCapture logs;
  auto r = runtime::block_on(buffered_call(f.client(), eod_request("20240102", "20240105")));
  ASSERT_TRUE(r.has_value());
  std::size_t warnings = 0;
  for (auto& e : logs.events())
    warnings += e.message.starts_with("buffered .await returned a large response");
  // Exactly one: zero would mean the threshold went unnoticed, more that the warning repeats
  // within a single call.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace velqor::dravoq
