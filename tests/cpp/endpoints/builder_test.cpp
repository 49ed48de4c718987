// The generic request builder: defaults, setters, the required-date checks, preparation of
// the request template and the planner's view, band copies and QueryInfo.
#include <gtest/gtest.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/dravoq/shard/band.hpp"
#include "core/dravoq/shard/planner.hpp"

namespace velqor::endpoints {
namespace {

// Follows a request from RequestBuilder through prepare() to the code that reads the result: the
// planner's view from shard_request() and the copies made by apply_shard_band(). Setters refuse a
// value of the wrong kind or a name the endpoint lacks, while the content of texts is judged
// later, by check_required_dates() or prepare(). Expectations lean on the endpoint table, so some
// tests also pin its entries directly. No test shares state with another; each makes its own
// builders.
std::string text(const proto::FieldValue* v) {
  // The two markers keep a name the layout does not have apart from a field that exists but holds
  // no value, so a plain string comparison can tell which of the two happened.
  if (!v) return "<no field>";
  if (std::holds_alternative<std::monostate>(*v)) return "<absent>";
  return std::get<std::string>(*v);
}

TEST(RequestBuilder, StartsWithTheTableDefaults) {
  // Required values are given by position, in the endpoint's own order: here the symbol, then the
  // expiration.
  RequestBuilder b(endpoint("option_history_quote"), {std::string("SPY"), std::string("20240119")});
  EXPECT_EQ(std::get<std::string>(b.get(Param::Strike)), "*");
  EXPECT_EQ(std::get<std::string>(b.get(Param::Right)), "both");
  EXPECT_EQ(std::get<std::string>(b.get(Param::Interval)), "1s");
  EXPECT_EQ(std::get<std::string>(b.get(Param::StartTime)), "09:30:00");
  EXPECT_EQ(std::get<std::string>(b.get(Param::EndTime)), "16:00:00");
  // Options without a default read as monostate, not as an empty text. The difference matters
  // because an empty text counts as a value that was given.
  for (Param p : {Param::Date, Param::StartDate, Param::EndDate, Param::MaxDte, Param::StrikeRange})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(b.get(p))) << param_name(p);
  EXPECT_FALSE(b.timeout_ms().has_value());

  // The flags do not share one default: exclusive starts true, the other two start false. Flags
  // are written even when nobody set them, so a changed default changes the request bytes.
  EXPECT_TRUE(
      std::get<bool>(RequestBuilder(endpoint("stock_history_trade_quote")).get(Param::Exclusive)));
  EXPECT_FALSE(std::get<bool>(
      RequestBuilder(endpoint("option_snapshot_greeks_all")).get(Param::UseMarketValue)));
  EXPECT_FALSE(std::get<bool>(
      RequestBuilder(endpoint("option_history_greeks_eod")).get(Param::UnderlyerUseNbbo)));
}

TEST(RequestBuilder, SettersStoreWhateverTheyAreGiven) {
  RequestBuilder b(endpoint("option_history_quote"), {std::string("SPY"), std::string("")});
  // The setter keeps "C" as typed. Turning it into "call" is left to prepare(), as the end of this
  // test shows.
  ASSERT_TRUE(b.set("right", std::string("C")).has_value());
  EXPECT_EQ(std::get<std::string>(b.get(Param::Right)), "C");
  ASSERT_TRUE(b.set("strike", std::string("")).has_value());
  ASSERT_TRUE(b.set("max_dte", std::int32_t{5}).has_value());
  // A second set replaces the first, so 7 is read back and not 5.
  ASSERT_TRUE(b.set("max_dte", std::int32_t{7}).has_value());
  EXPECT_EQ(std::get<std::int32_t>(b.get(Param::MaxDte)), 7);

  // Greeks histories have no max_dte; a wrong kind is refused.
  RequestBuilder g(endpoint("option_history_greeks_all"));
  // Three separate causes of refusal follow: a parameter this endpoint lacks, an integer where a
  // text belongs, and a name that is not a parameter. Each comes back as a result without a value.
  EXPECT_FALSE(g.set("max_dte", std::int32_t{1}).has_value());
  EXPECT_FALSE(g.set("interval", std::int32_t{1}).has_value());
  EXPECT_FALSE(g.set("no_such_thing", std::string()).has_value());
  EXPECT_FALSE(RequestBuilder::for_endpoint("no_such_endpoint").has_value());

  // Absent restores a default and clears an option.
  ASSERT_TRUE(b.set("interval", std::string("5m")).has_value());
  ASSERT_TRUE(b.set("interval", std::monostate{}).has_value());
  EXPECT_EQ(std::get<std::string>(b.get(Param::Interval)), "1s");
  ASSERT_TRUE(b.set("date", std::string("20240102")).has_value());
  ASSERT_TRUE(b.set("date", std::monostate{}).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.get(Param::Date)));

  // Timeouts are kept exactly, the largest 64-bit values included.
  for (const std::uint64_t ms : {std::uint64_t{1500}, std::uint64_t{0}, std::uint64_t{1} << 62,
                                 std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    b.set_timeout_ms(ms);
    // An empty optional never equals a plain number, so this also proves that 0 is stored as a
    // timeout and not taken for "none". The values from 2^63 up would not fit a signed 64-bit
    // integer.
    EXPECT_EQ(b.timeout_ms(), ms);
  }

  auto p = prepare(b);
  ASSERT_TRUE(p.has_value());
  // Normalised values exist only in the prepared request: the right "C" has become "call" and the
  // empty strike has become "*".
  const auto& c = std::get<proto::ContractSpec>(*p->params.field("contract"));
  EXPECT_EQ(c.right, "call");
  EXPECT_EQ(c.strike, "*");
}

TEST(RequestBuilder, RequiredDateChecksFollowTheTable) {
  // Each endpoint checks its required dates, start_date before end_date; the others none.
  for (const auto& e : kEndpoints) {
    // Built without its required values, so the check meets missing dates first.
    RequestBuilder b(e);
    auto s = b.check_required_dates();
    switch (e.dates) {
      case DateCheck::None:
        EXPECT_TRUE(s.has_value()) << e.name;
        break;
      case DateCheck::StartAndEnd:
        // The assertion ends the test here if the check passed, because error() may be read only
        // from a result that holds an error.
        ASSERT_FALSE(s.has_value()) << e.name;
        EXPECT_NE(s.error().display().find("'start_date' must be"), std::string::npos);
        ASSERT_TRUE(b.set(Param::StartDate, std::string("2024-01-02")).has_value());
        // Eight digits in the right shape, but February 2024 ends on the 29th. The error moving on
        // to end_date shows that the dashed start_date was accepted, and that dates are checked
        // against the calendar and not just for their digits.
        ASSERT_TRUE(b.set(Param::EndDate, std::string("20240230")).has_value());
        s = b.check_required_dates();
        ASSERT_FALSE(s.has_value()) << e.name;
        EXPECT_NE(s.error().display().find("'end_date' is not a valid Gregorian date"),
                  std::string::npos);
        break;
      case DateCheck::Date:
        ASSERT_FALSE(s.has_value()) << e.name;
        EXPECT_NE(s.error().display().find("'date' must be"), std::string::npos);
        break;
    }
  }
  // The loop above takes its expectation from the same table it tests, so it would agree with a
  // wrong entry. These lines fix one or more endpoints of each kind independently.
  EXPECT_EQ(endpoint("calendar_on_date").dates, DateCheck::Date);
  EXPECT_EQ(endpoint("option_list_contracts").dates, DateCheck::Date);
  EXPECT_EQ(endpoint("index_history_ohlc").dates, DateCheck::StartAndEnd);
  EXPECT_EQ(endpoint("stock_history_ohlc").dates, DateCheck::None);
}

TEST(RequestBuilder, PreparationRefusesBadRightsAndSymbolLists) {
  RequestBuilder b(endpoint("option_snapshot_quote"), {std::string("SPY"), std::string("*")});
  // Storing "x" succeeds because the setter looks at the kind of value only; the refusal has to
  // come from prepare().
  ASSERT_TRUE(b.set("right", std::string("x")).has_value());
  auto p = prepare(b);
  ASSERT_FALSE(p.has_value());
  // The message starts with the parameter's name and quotes the value as it was given. The whole
  // text is compared, so any change of wording must be made here too.
  EXPECT_EQ(p.error().get<Error::Config>()->kind.display(),
            "right: invalid option right: 'x' (expected one of: 'call', 'put', 'both', 'C', "
            "'P', '*' -- case-insensitive)");

  // A required symbol list that was never given names no symbol either.
  auto none = prepare(RequestBuilder(endpoint("index_list_dates")));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().get<Error::Config>()->kind.display(),
            "symbol: 'symbol' (\"\") names no symbol");

  RequestBuilder c(endpoint("option_list_contracts"),
                   {std::string("trade"), std::string("20240102")});
  // Splitting at the comma gives two pieces that are both blank after trimming, so no symbol is
  // left. The parameter is optional here: leaving it out is accepted, but giving a list that names
  // nothing is not.
  ASSERT_TRUE(c.set("symbol", std::string(" , ")).has_value());
  auto q = prepare(c);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().get<Error::Config>()->kind.display(),
            "symbol: 'symbol' (\" , \") names no symbol");
}

TEST(RequestBuilder, ThePlannerSeesNormalisedNonEmptyTexts) {
  RequestBuilder b(endpoint("option_history_trade"),
                   {std::string("SPY"), std::string("2024-01-19")});
  ASSERT_TRUE(b.set("start_date", std::string("2024-01-08")).has_value());
  ASSERT_TRUE(b.set("end_date", std::string("20240112")).has_value());
  ASSERT_TRUE(b.set("end_time", std::string("")).has_value());
  auto p = prepare(b);
  ASSERT_TRUE(p.has_value());
  // The view is taken from the prepared request and not from the builder, which is why the dashed
  // "2024-01-19" and "2024-01-08" arrive without dashes. Symbol, expiration, strike and right come
  // out of the contract field.
  const auto v = shard::shard_request(*p);
  EXPECT_EQ(v.symbol, "SPY");
  EXPECT_EQ(v.expiration, "20240119");
  EXPECT_EQ(v.strike, "*");
  EXPECT_EQ(v.right, "both");
  EXPECT_EQ(v.start_date, "20240108");
  EXPECT_EQ(v.start_time, "09:30:00");
  EXPECT_FALSE(v.end_time.has_value());  // empty text: absent for planning, sent empty
  EXPECT_FALSE(v.date.has_value());
  EXPECT_FALSE(v.interval.has_value());  // the layout has no interval

  // A symbol list never reaches the planner.
  RequestBuilder c(endpoint("option_list_contracts"),
                   {std::string("trade"), std::string("2024-01-02")});
  ASSERT_TRUE(c.set("symbol", std::string("SPY")).has_value());
  auto q = prepare(c);
  ASSERT_TRUE(q.has_value());
  // Even a list of one symbol stays out of the view; only the date is passed on, with its dashes
  // removed.
  EXPECT_FALSE(shard::shard_request(*q).symbol.has_value());
  EXPECT_EQ(shard::shard_request(*q).date, "20240102");
}

TEST(RequestBuilder, BandsReplaceOnlyTheirFields) {
  RequestBuilder b(endpoint("stock_history_ohlc"), {std::string("AAPL")});
  ASSERT_TRUE(b.set("date", std::string("20240102")).has_value());
  auto p = prepare(b);
  ASSERT_TRUE(p.has_value());
  // A time band overwrites start_time and end_time in a copy of the parameters. The fields outside
  // its axis keep what they had, including those that were absent.
  auto t = shard::apply_shard_band(
      p->params, shard::ShardBand{shard::Axis::Time, "call", "09:30:00.000", "11:07:29.999"});
  EXPECT_EQ(text(t.field("start_time")), "09:30:00.000");
  EXPECT_EQ(text(t.field("end_time")), "11:07:29.999");
  EXPECT_EQ(text(t.field("date")), "20240102");
  EXPECT_EQ(text(t.field("start_date")), "<absent>");
  EXPECT_EQ(t.field("contract"), nullptr);  // a stock request ignores the band's right
  EXPECT_EQ(text(p->params.field("start_time")), "09:30:00");  // the template is untouched

  // Cut from the same template as the time band, not from its result, so start_time is the default
  // 09:30:00 again. A date band sets start_date and end_date even where the template had none.
  auto d = shard::apply_shard_band(
      p->params, shard::ShardBand{shard::Axis::Date, std::nullopt, "20240101", "20240102"});
  EXPECT_EQ(text(d.field("start_date")), "20240101");
  EXPECT_EQ(text(d.field("end_date")), "20240102");
  EXPECT_EQ(text(d.field("start_time")), "09:30:00");

  RequestBuilder o(endpoint("option_history_trade"), {std::string("SPY"), std::string("*")});
  auto op = prepare(o);
  ASSERT_TRUE(op.has_value());
  // With a contract in the request, the band's right replaces the default "both", so one request
  // can be split into a call half and a put half over the same dates.
  auto call =
      shard::apply_shard_band(op->params, {shard::Axis::Date, "call", "20240101", "20240102"});
  auto put =
      shard::apply_shard_band(op->params, {shard::Axis::Date, "put", "20240101", "20240102"});
  EXPECT_EQ(std::get<proto::ContractSpec>(*call.field("contract")).right, "call");
  // A copy of the contract is changed and then written back through the pointer from field().
  // After that the two messages must match in every value, which also covers the symbol, strike
  // and dates.
  auto put_contract = std::get<proto::ContractSpec>(*put.field("contract"));
  EXPECT_EQ(put_contract.right, "put");
  put_contract.right = "call";
  *put.field("contract") = put_contract;
  EXPECT_EQ(call.values, put.values);  // the two halves differ only in the right
}

TEST(RequestBuilder, QueryInfoCopiesShareNothing) {
  // An empty session still yields a token that is present and holds an empty text; it is not left
  // out.
  auto tmpl = build_query_info("", "core-velqor", default_query_parameters());
  ASSERT_TRUE(tmpl.auth_token.has_value());
  EXPECT_EQ(tmpl.auth_token->session_uuid, "");
  EXPECT_EQ(tmpl.desk_version, "0.5.0");
  EXPECT_EQ(tmpl.spare_text, "");
  // Returns a new QueryInfo carrying the given token, so one template can serve several attempts.
  auto attempt = query_info_with_token(tmpl, "token-2");
  attempt.query_parameters["extra"] = "1";
  EXPECT_EQ(attempt.auth_token->session_uuid, "token-2");
  EXPECT_EQ(tmpl.auth_token->session_uuid, "");
  // A map shared between the copies would now hold two entries, because "extra" was added to the
  // attempt.
  EXPECT_EQ(tmpl.query_parameters.size(), 1u);
  EXPECT_EQ(attempt.client_type, "core-velqor");
}

TEST(EndpointTable, NamesAndFlags) {
  const auto& e = endpoint("stock_history_quote");
  // The RPC names are derived from the endpoint's name: stock_history_quote becomes
  // StockHistoryQuote, with "Get" in front for the method and "Request" or "Params" behind for the
  // messages.
  EXPECT_EQ(e.method(), "GetStockHistoryQuote");
  EXPECT_EQ(e.path(), "/BetaEndpoints.BetaQuorvinDesk/GetStockHistoryQuote");
  EXPECT_EQ(e.request_message(), "StockHistoryQuoteRequest");
  EXPECT_EQ(e.params_message(), "StockHistoryQuoteParams");
  // Compares addresses, not contents: both endpoints must point at the same layout array, and an
  // equal copy would fail.
  EXPECT_EQ(e.layout.data(), endpoint("stock_history_ohlc").layout.data());
  EXPECT_EQ(endpoint("option_list_strikes").path(),
            "/BetaEndpoints.BetaQuorvinDesk/GetOptionListStrikes");

  // Per-endpoint values the bodies read.
  EXPECT_EQ(endpoint("option_history_greeks_all").row_bytes, 256);
  EXPECT_EQ(endpoint("option_history_trade_greeks_all").row_bytes, 320);
  EXPECT_EQ(endpoint("option_history_greeks_eod").row_bytes, 384);
  EXPECT_EQ(endpoint("option_history_trade_greeks_third_order").row_bytes, 192);
  EXPECT_EQ(endpoint("option_list_contracts").row_bytes, 48);
  EXPECT_EQ(endpoint("calendar_open_today").row_bytes, 64);
  EXPECT_EQ(endpoint("option_snapshot_open_interest").row_bytes, 64);
  EXPECT_FALSE(endpoint("index_snapshot_price").contract_columns);
  // Rows carry a contract only where the request names one: an index's market value has a kind
  // whose rows may end in a contract, but asks about none.
  EXPECT_FALSE(endpoint("index_snapshot_market_value").contract_columns);
  EXPECT_TRUE(endpoint("option_history_greeks_all").contract_columns);
  EXPECT_EQ(endpoint("calendar_year").columns, ColumnNaming::CalendarAliases);
  EXPECT_EQ(endpoint("option_list_contracts").columns, ColumnNaming::ContractTable);
  EXPECT_FALSE(endpoint("option_list_dates").consults_planner);
  EXPECT_FALSE(endpoint("option_list_dates").large_response_warning);
  EXPECT_TRUE(endpoint("option_list_dates").normalise_before_count);
  EXPECT_EQ(endpoint("option_list_dates").text_column, "date");
  EXPECT_FALSE(endpoint("stock_list_symbols").consults_planner);
  // This endpoint takes no parameters and still consults the planner, so the flag cannot be worked
  // out from the parameters and has to be set per endpoint.
  EXPECT_TRUE(endpoint("calendar_open_today").consults_planner);
  EXPECT_TRUE(endpoint("option_list_contracts").streamable);
  EXPECT_FALSE(endpoint("option_snapshot_greeks_all").streamable);
  EXPECT_TRUE(endpoint("option_at_time_quote").at_time);
  EXPECT_EQ(endpoint("option_at_time_quote").shard, ShardRule::OptionChainOnly);
}

}  // namespace
}  // namespace velqor::endpoints
