// The shard planner: its worked examples, every skip reason, and the band arithmetic.
#include <gtest/gtest.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "tests/cpp/endpoints/bytes.hpp"
#include "tests/cpp/support/grammar_cases.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::shard {
namespace {

using endpoints::endpoint;

// Settings with bulk fetching on and the caller outside a delivery handler. The fields take the
// cap before the channel count, the reverse of this function's parameters. Without a cap the
// channel count alone sets the width.
PlannerSettings width(std::size_t channels, std::optional<std::uint32_t> cap = std::nullopt) {
  return PlannerSettings{true, cap, channels, false};
}

// Both ends belong to the band, so a band of one day has the same text twice. No right means the
// band does not restrict the request to calls or puts.
ShardBand date_band(std::string s, std::string e, std::optional<std::string> right = {}) {
  return ShardBand{Axis::Date, std::move(right), std::move(s), std::move(e)};
}
// Bounds are written with milliseconds, as the planner gives them, because bands are compared as
// text: "09:30:00" would not equal "09:30:00.000".
ShardBand time_band(std::string s, std::string e, std::optional<std::string> right = {}) {
  return ShardBand{Axis::Time, std::move(right), std::move(s), std::move(e)};
}

// Builds the expected bands for a list of spans. The right is copied into each band, not moved,
// because later turns of the loop need it again.
std::vector<ShardBand> days(std::initializer_list<std::pair<const char*, const char*>> spans,
                            std::optional<std::string> right = {}) {
  std::vector<ShardBand> out;
  for (auto [s, e] : spans) out.push_back(date_band(s, e, right));
  return out;
}

// The order counts when plans are compared. A chain split by right is expected with its call bands
// first, in date order, followed by its put bands.
std::vector<ShardBand> concat(std::vector<ShardBand> a, const std::vector<ShardBand>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The width is the smaller of cap and channels but at least one: 8 channels with a cap of 3 give
// 3, and a cap of 20 gives 8. A zero on either side still leaves one stream.
TEST(ShardPlanner, FanOutWidth) {
  EXPECT_EQ(fan_out_width(width(8, 3)), 3u);
  EXPECT_EQ(fan_out_width(width(8, 20)), 8u);
  EXPECT_EQ(fan_out_width(width(8)), 8u);
  EXPECT_EQ(fan_out_width(width(0)), 1u);
  EXPECT_EQ(fan_out_width(width(8, 0)), 1u);
}

// One request with the decision it must lead to. A row sets either `skip` or `bands`, and Plans
// looks at `skip` first, so bands beside a skip reason would not be checked.
struct PlanCase {
  const char* what;
  const char* endpoint;
  ShardRequest request;
  PlannerSettings settings;
  std::optional<SkipReason> skip;
  std::vector<ShardBand> bands;  // when not skipped
};

// Takes the base request by value, changes it and hands it back, so rows cannot affect one
// another. The change is a plain function pointer, so the lambdas passed here cannot capture
// anything.
ShardRequest with(ShardRequest r, void (*f)(ShardRequest&)) {
  f(r);
  return r;
}

// One day with a window of six and a half hours, the base for the rows about cutting by time of
// day.
ShardRequest stock_day() {
  ShardRequest r;
  r.symbol = "AAPL";
  r.date = "20240102";
  r.start_time = "09:30:00.000";
  r.end_time = "16:00:00.000";
  return r;
}

// A range of days with bars between 09:30 and 16:00, which is 23,400 seconds. At "1s", 427 days
// hold 9,991,800 bars and are expected to stay whole, while 428 days hold 10,015,200 and are
// expected to be cut. At "10ms", 4 days hold 9,360,000 and stay whole; 5 days hold 11,700,000 and
// are cut.
ShardRequest bars(const char* interval, const char* start, const char* end) {
  ShardRequest r;
  r.symbol = "AAPL";
  r.interval = interval;
  r.start_date = start;
  r.end_date = end;
  r.start_time = "09:30:00";
  r.end_time = "16:00:00";
  return r;
}

// 20240101 plus n - 1 days.
const char* day_after(int n) {
  static std::vector<std::string> store;
  // Counting in whole days leaves month ends and leap years to the calendar code. For n = 428, the
  // 366 days of 2024 lead to 20250101 and 61 more to 20250303, the last day expected in the row
  // with 428 days.
  const civil::CivilDate d = civil::civil_from_days(civil::days_from_civil(2024, 1, 1) + n - 1);
  store.push_back(fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day));
  return store.back().c_str();
}

// One band for each day. Tick data over five days is cut like this even at a width of 4, so a plan
// may hold more bands than the width.
const auto kFiveDays = days({{"20240108", "20240108"},
                             {"20240109", "20240109"},
                             {"20240110", "20240110"},
                             {"20240111", "20240111"},
                             {"20240112", "20240112"}});
// Five days in four bands: the cuts fall at 5*i/4 rounded down, at days 0, 1, 2, 3 and 5, so the
// last band takes two days.
const auto kFourWindows = days({{"20240108", "20240108"},
                                {"20240109", "20240109"},
                                {"20240110", "20240110"},
                                {"20240111", "20240112"}});
// The window is 23,400,000 ms, so a quarter is 5,850,000 ms, or 1:37:30. Each band but the last
// ends one millisecond before the next begins. As both ends are included, a trade on a seam falls
// in one band and is neither lost nor fetched twice.
const std::vector<ShardBand> kTradingDay = {
    time_band("09:30:00.000", "11:07:29.999"), time_band("11:07:30.000", "12:44:59.999"),
    time_band("12:45:00.000", "14:22:29.999"), time_band("14:22:30.000", "16:00:00.000")};

// GoogleTest finds this function by the parameter's type and prints the row's description instead
// of the bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.what; }

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, Decide) {
  const auto& c = GetParam();
  const auto* e = endpoints::find_endpoint(c.endpoint);
  // An endpoint name missing from the table ends the test here, before the pointer is followed.
  ASSERT_NE(e, nullptr);
  // decide_shards() hands back the reason along with the plan, which is why these rows call it and
  // not plan_shards(), whose result has no reason in it.
  PlanDecision d = decide_shards(*e, c.request, c.settings);
  if (c.skip) {
    // A decision holds either a plan or a skip reason. Both branches check the side that must be
    // empty as well as the one that must be filled.
    EXPECT_FALSE(d.plan.has_value()) << c.what;
    ASSERT_TRUE(d.skip.has_value()) << c.what;
    // Comparing the texts instead of the enum values makes a failure show two readable reasons.
    EXPECT_EQ(reason_text(*d.skip), reason_text(*c.skip)) << c.what;
  } else {
    // Following `d.skip` in the message is sound because the message is built only when the check
    // fails, which is when a reason is present.
    EXPECT_FALSE(d.skip.has_value()) << c.what << ": " << reason_text(*d.skip);
    ASSERT_TRUE(d.plan.has_value()) << c.what;
    // The whole list is compared: number of bands, order, axis, right and both bounds.
    EXPECT_EQ(*d.plan, c.bands) << c.what;
  }
}

// A chain over all expirations for both rights, from Monday to Friday. No strike is set, and no
// interval either, so the rows treat it as tick data.
ShardRequest trade_chain_5d() {
  ShardRequest r;
  r.symbol = "SPY";
  r.expiration = "*";
  r.right = "both";
  r.start_date = "20240108";
  r.end_date = "20240112";
  r.start_time = "09:30:00";
  r.end_time = "16:00:00";
  return r;
}

// The same five days as one-minute bars over all strikes. Unlike the tick chain, its days are
// grouped to fit the width: four windows at a width of 4, and four for each right at a width of 8.
ShardRequest ohlc_chain_5d() {
  ShardRequest r = trade_chain_5d();
  r.strike = "*";
  r.interval = "1m";
  return r;
}

// Splitting by right doubles the number of bands and is expected just where the doubled number
// fits the width. Five tick days make ten bands, which fit 12 but not 8. Five days of bars make
// four windows, and twice four fits 8. An interval that does not parse, "tick" or "abc", is
// handled as tick data and cut by day, whereas bars over a single day are not cut by time.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Plans,
    ::testing::Values(
        PlanCase{"one channel, ten days",
                 "stock_history_trade",
                 with(stock_day(),
                      [](ShardRequest& r) {
                        // The single day has to go, because a request with both a day and a range
                        // has no cut axis. What remains could be cut by date, so the width of one
                        // is the reason left for the skip.
                        r.date.reset();
                        r.start_date = "20240101";
                        r.end_date = "20240110";
                      }),
                 width(1),
                 SkipReason::WidthUnderTwo,
                 {}},
        PlanCase{"eod over a year",
                 "stock_history_eod",
                 bars("", "20230101", "20231231"),
                 width(8),
                 SkipReason::NotShardable,
                 {}},
        PlanCase{"at-time single contract",
                 "option_at_time_trade",
                 with(ShardRequest{},
                      [](ShardRequest& r) {
                        // One expiration and one strike give few rows a day, so ten days stay on
                        // one stream although four channels are free. The next row differs mainly
                        // in its star strike, and that is enough to make it worth cutting.
                        r.expiration = "20240119";
                        r.strike = "450";
                        r.start_date = "20240101";
                        r.end_date = "20240110";
                      }),
                 width(4),
                 SkipReason::BarGridSmall,
                 {}},
        PlanCase{"at-time chain is cut, capped by the width", "option_at_time_trade",
                 with(ShardRequest{},
                      [](ShardRequest& r) {
                        // With the right fixed to calls there is nothing to split by right. The
                        // days alone are cut, and the bands carry no right of their own.
                        r.expiration = "20240119";
                        r.strike = "*";
                        r.right = "call";
                        r.start_date = "20240108";
                        r.end_date = "20240112";
                      }),
                 width(4), std::nullopt, kFourWindows},
        PlanCase{"start, end and date",
                 "stock_history_trade",
                 with(stock_day(),
                      [](ShardRequest& r) {
                        // Each form is good on its own, but together they do not say which days
                        // are meant, so the planner does not choose between them.
                        r.start_date = "20240102";
                        r.end_date = "20240105";
                        r.date = "20240103";
                      }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"start after end",
                 "stock_history_trade",
                 with(ShardRequest{},
                      [](ShardRequest& r) {
                        // A range that runs backwards is not swapped round; it counts as having no
                        // axis.
                        r.start_date = "20240105";
                        r.end_date = "20240102";
                      }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"start without end",
                 "stock_history_trade",
                 with(ShardRequest{}, [](ShardRequest& r) { r.start_date = "20240105"; }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"end without start",
                 "stock_history_trade",
                 with(stock_day(), [](ShardRequest& r) { r.end_date = "20240105"; }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"unparsable start date",
                 "stock_history_trade",
                 with(ShardRequest{},
                      [](ShardRequest& r) {
                        // The planner reads eight digits only, as the DateTexts test shows. A
                        // dashed date has to be rewritten before it gets here, or the request runs
                        // as a single stream.
                        r.start_date = "2024-01-02";
                        r.end_date = "20240105";
                      }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"five-day tick chain, W=4: one band per day", "option_history_trade",
                 trade_chain_5d(), width(4), std::nullopt, kFiveDays},
        PlanCase{"absent right counts as both", "option_history_trade",
                 with(trade_chain_5d(), [](ShardRequest& r) { r.right.reset(); }), width(4),
                 std::nullopt, kFiveDays},
        PlanCase{"five-day tick chain, W=12: split by right", "option_history_trade",
                 trade_chain_5d(), width(12), std::nullopt,
                 concat(days({{"20240108", "20240108"},
                              {"20240109", "20240109"},
                              {"20240110", "20240110"},
                              {"20240111", "20240111"},
                              {"20240112", "20240112"}},
                             "call"),
                        days({{"20240108", "20240108"},
                              {"20240109", "20240109"},
                              {"20240110", "20240110"},
                              {"20240111", "20240111"},
                              {"20240112", "20240112"}},
                             "put"))},
        PlanCase{"five-day tick chain, W=8: no split", "option_history_trade", trade_chain_5d(),
                 width(8), std::nullopt, kFiveDays},
        PlanCase{"five-day bar chain, W=4", "option_history_ohlc", ohlc_chain_5d(), width(4),
                 std::nullopt, kFourWindows},
        PlanCase{"five-day bar chain, W=8: split by right", "option_history_ohlc", ohlc_chain_5d(),
                 width(8), std::nullopt,
                 concat(days({{"20240108", "20240108"},
                              {"20240109", "20240109"},
                              {"20240110", "20240110"},
                              {"20240111", "20240112"}},
                             "call"),
                        days({{"20240108", "20240108"},
                              {"20240109", "20240109"},
                              {"20240110", "20240110"},
                              {"20240111", "20240112"}},
                             "put"))},
        PlanCase{"one day with times", "stock_history_trade", stock_day(), width(4), std::nullopt,
                 kTradingDay},
        PlanCase{"one day as start = end", "stock_history_trade",
                 with(stock_day(),
                      [](ShardRequest& r) {
                        // A range of one day cannot be cut by date, so it is treated like `date`
                        // and cut by time, with the same four bands.
                        r.date.reset();
                        r.start_date = "20240102";
                        r.end_date = "20240102";
                      }),
                 width(4), std::nullopt, kTradingDay},
        PlanCase{"one slot",
                 "stock_history_trade",
                 with(stock_day(), [](ShardRequest& r) { r.end_time = "09:35:00.000"; }),
                 width(4),
                 SkipReason::WindowTooNarrow,
                 {}},
        PlanCase{"zero slots on a both-rights tick chain",
                 "option_history_trade",
                 with(ShardRequest{},
                      [](ShardRequest& r) {
                        // One minute is too short to cut by time, but no right is set, which
                        // counts as both. The call and put sides can still run side by side, each
                        // over the whole window.
                        r.expiration = "*";
                        r.date = "20240102";
                        r.start_time = "09:30:00.000";
                        r.end_time = "09:31:00.000";
                      }),
                 width(4),
                 std::nullopt,
                 {time_band("09:30:00.000", "09:31:00.000", "call"),
                  time_band("09:30:00.000", "09:31:00.000", "put")}},
        PlanCase{"one day of bars",
                 "stock_history_ohlc",
                 with(stock_day(), [](ShardRequest& r) { r.interval = "1m"; }),
                 width(4),
                 SkipReason::BarsAnchorToWindow,
                 {}},
        PlanCase{"one day without times",
                 "stock_history_trade",
                 with(stock_day(), [](ShardRequest& r) { r.end_time.reset(); }),
                 width(4),
                 SkipReason::NoCutAxis,
                 {}},
        PlanCase{"one day, W=1",
                 "stock_history_trade",
                 stock_day(),
                 width(1),
                 SkipReason::WidthUnderTwo,
                 {}},
        PlanCase{"end equal to start",
                 "stock_history_trade",
                 with(stock_day(), [](ShardRequest& r) { r.end_time = r.start_time; }),
                 width(4),
                 SkipReason::WindowDoesNotParse,
                 {}},
        PlanCase{"end time 25:00:00",
                 "stock_history_trade",
                 with(stock_day(), [](ShardRequest& r) { r.end_time = "25:00:00"; }),
                 width(4),
                 SkipReason::WindowDoesNotParse,
                 {}},
        PlanCase{"a month of minute bars",
                 "stock_history_ohlc",
                 bars("1m", "20240101", "20240131"),
                 width(4),
                 SkipReason::BarGridSmall,
                 {}},
        PlanCase{"427 days of second bars",
                 "stock_history_ohlc",
                 bars("1s", "20240101", day_after(427)),
                 width(4),
                 SkipReason::BarGridSmall,
                 {}},
        PlanCase{"428 days of second bars", "stock_history_ohlc",
                 bars("1s", "20240101", day_after(428)), width(2), std::nullopt,
                 days({{"20240101", "20240801"}, {"20240802", "20250303"}})},
        PlanCase{"4 days of 10ms bars",
                 "stock_history_ohlc",
                 bars("10ms", "20240101", "20240104"),
                 width(4),
                 SkipReason::BarGridSmall,
                 {}},
        PlanCase{"5 days of 10ms bars", "stock_history_ohlc", bars("10ms", "20240101", "20240105"),
                 width(8), std::nullopt,
                 days({{"20240101", "20240101"},
                       {"20240102", "20240102"},
                       {"20240103", "20240103"},
                       {"20240104", "20240104"},
                       {"20240105", "20240105"}})},
        PlanCase{"tick interval over two days", "stock_history_ohlc",
                 bars("tick", "20240101", "20240102"), width(4), std::nullopt,
                 days({{"20240101", "20240101"}, {"20240102", "20240102"}})},
        PlanCase{"unreadable interval over two days", "stock_history_ohlc",
                 bars("abc", "20240101", "20240102"), width(4), std::nullopt,
                 days({{"20240101", "20240101"}, {"20240102", "20240102"}})},
        PlanCase{"snapshot",
                 "option_snapshot_greeks_all",
                 trade_chain_5d(),
                 width(8),
                 SkipReason::NotShardable,
                 {}},
        PlanCase{"inside a delivery handler",
                 "stock_history_trade",
                 stock_day(),
                 PlannerSettings{true, std::nullopt, 8, true},
                 SkipReason::InDeliveryHandler,
                 {}},
        PlanCase{"two days at W=1 in a chain",
                 "option_history_trade",
                 with(trade_chain_5d(), [](ShardRequest& r) { r.end_date = "20240109"; }),
                 width(1),
                 SkipReason::WidthUnderTwo,
                 {}}),
    [](const auto& info) { return testing::case_name(info.param.what); });

TEST(ShardPlanner, OffMeansNoPlanAndNoEvent) {
  // The capture has to exist before the planner runs, or an event would be missed and the last
  // check would prove nothing.
  testing::LogCapture logs;
  PlannerSettings off = width(8);
  // The same request at this width is cut when the switch is on, so the missing plan comes from
  // the switch alone. A skip with the switch on is logged; with it off the planner stays silent.
  off.bulk_fetch = false;
  auto plan = plan_shards(endpoint("stock_history_trade"), stock_day(), off);
  EXPECT_FALSE(plan.has_value());
  EXPECT_TRUE(logs.events().empty());
}

TEST(ShardPlanner, EventsNameTheDecision) {
  testing::LogCapture logs;
  // The returned plan is ignored because the events are what is tested: one for a request that is
  // cut and one for a request that is not.
  plan_shards(endpoint("option_history_trade"), trade_chain_5d(), width(4));
  // The request is empty, yet the reason logged below is the endpoint, so the endpoint is judged
  // before the shape of the request.
  plan_shards(endpoint("stock_history_eod"), ShardRequest{}, width(4));
  auto events = logs.events();
  // Ends the test if the number is wrong, since the checks below index into the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "velqor::dravoq::shard");
  EXPECT_EQ(events[0].message, "bulk fetch sharded across the request pool");
  // Fields are compared in order and as text, so the number of shards is "5". That is the number
  // of bands, not the width of 4.
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"endpoint", "option_history_trade"}, {"axis", "date"}, {"shards", "5"}}));
  EXPECT_EQ(events[1].message, "bulk fetch not sharded — running on a single stream");
  EXPECT_EQ(events[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"endpoint", "stock_history_eod"},
                                  {"reason", "endpoint is not a shardable history endpoint"}}));
}

TEST(ShardPlanner, ReasonTexts) {
  // Listed in the order of the SkipReason values, because the loop casts the index to the enum. A
  // reason inserted in the middle of the enum needs its text at the same place here.
  const std::vector<std::string_view> texts = {
      "endpoint is not a shardable history endpoint",
      "request shape has no cut axis",
      "fan-out width under two",
      "band window does not parse",
      "bar grid provably small",
      "window too narrow for two bands",
      "bounded-interval bars anchor to the window start",
      "issued inside the client's streaming delivery handler"};
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(reason_text(static_cast<SkipReason>(i)), texts[i]);
}

TEST(ShardPlanner, DateTexts) {
  for (const auto& c : testing::kCivilDateCases) {
    auto d = parse_yyyymmdd(c.yyyymmdd);
    EXPECT_EQ(d.has_value(), c.valid) << c.yyyymmdd;
    // A date that reads must come back as the same digits, so a day silently moved, such as
    // February 30 to March 1, would be noticed.
    if (d) {
      EXPECT_EQ(civil::to_yyyymmdd(*d), std::stoi(std::string(c.yyyymmdd)));
    }
  }
  // Eight digits that name no day are shown with dashes, in contrast to the shape error below,
  // which is a fixed text.
  EXPECT_EQ(parse_yyyymmdd("20230229").error().message,
            "2023-02-29 is not a valid Gregorian date in 1900-2100");
  EXPECT_EQ(parse_yyyymmdd("18991231").error().message,
            "1899-12-31 is not a valid Gregorian date in 1900-2100");
  EXPECT_EQ(parse_yyyymmdd("2024-01-02").error().message, "must be 8 ASCII digits");
  // The error keeps the rejected text beside the message, so a caller can quote it.
  EXPECT_EQ(parse_yyyymmdd("2024-01-02").error().input, "2024-01-02");
}

// The planner reads a window bound with the normaliser's grammar: a one-day chain whose end
// time reads is cut into one call and one put band ending there; one that does not read, or
// ends at midnight, runs as one stream.
TEST(ShardPlanner, WindowBoundsReadWithTheSharedTimeOfDayGrammar) {
  for (const auto& c : testing::kTimeOfDayCases) {
    SCOPED_TRACE(std::string(c.text));
    ShardRequest r;
    r.symbol = "SPY";
    r.expiration = "*";
    r.date = "20240102";
    // Starting at midnight leaves the end time as the one thing that decides whether there is a
    // window.
    r.start_time = "00:00:00";
    r.end_time = std::string(c.text);
    // A width of two is filled by the call band and the put band, so the time window itself stays
    // in one piece and its end can be compared directly.
    PlanDecision d = decide_shards(endpoint("option_history_trade"), r, width(2));
    // Two conditions, because "00:00" reads well but gives 0 ms, the same as the start. Such an
    // empty window is reported as not parsing, like a text that does not read.
    if (c.ms && *c.ms > 0) {
      // value_or() keeps the failure message from following an empty skip if the decision holds
      // neither a plan nor a reason.
      ASSERT_TRUE(d.plan.has_value()) << reason_text(d.skip.value_or(SkipReason::NotShardable));
      // The band carries the canonical form and not the text of the request, so "16:00" would
      // appear as "16:00:00.000".
      const std::string end(c.canonical);
      EXPECT_EQ(*d.plan, (std::vector<ShardBand>{time_band("00:00:00.000", end, "call"),
                                                 time_band("00:00:00.000", end, "put")}));
    } else {
      EXPECT_EQ(d.skip, SkipReason::WindowDoesNotParse);
    }
  }
}

// A number with a small-letter unit is turned into milliseconds, and a bare number already counts
// as milliseconds. Blanks around the text and a leading plus are allowed.
TEST(ShardPlanner, IntervalTexts) {
  EXPECT_EQ(parse_interval_ms("500ms"), 500);
  EXPECT_EQ(parse_interval_ms("1s"), 1'000);
  EXPECT_EQ(parse_interval_ms("5m"), 300'000);
  EXPECT_EQ(parse_interval_ms("1h"), 3'600'000);
  EXPECT_EQ(parse_interval_ms(" 1m "), 60'000);
  EXPECT_EQ(parse_interval_ms("250"), 250);
  EXPECT_EQ(parse_interval_ms("+2s"), 2'000);
  // Nothing here gives a number: capital units, fractions, zero and negative lengths, a unit
  // without digits, and a count too large for the integer, which is refused and does not wrap
  // round. The planner rows treat such an interval as ticks.
  for (const char* t :
       {"1S", "1.5s", "0s", "-5s", "ms", "0", "tick", "TICK", "", "5x", "9999999999999999999s"})
    EXPECT_EQ(parse_interval_ms(t), std::nullopt) << t;
}

TEST(ShardBands, Cutting) {
  // The cutter works on day numbers, so calendar dates are turned into them first.
  auto d = [](int y, unsigned m, unsigned dd) { return civil::days_from_civil(y, m, dd); };
  // Ten days in four bands are cut at 10*i/4 rounded down, at 0, 2, 5, 7 and 10. The bands hold 2,
  // 3, 2 and 3 days, so they cover the range without gaps and differ by one day at most.
  EXPECT_EQ(cut_date_bands(d(2024, 1, 1), d(2024, 1, 10), 4, std::nullopt),
            days({{"20240101", "20240102"},
                  {"20240103", "20240105"},
                  {"20240106", "20240107"},
                  {"20240108", "20240110"}}));
  // The leap day gets a band of its own, which would fail if a month were taken to have a fixed
  // length.
  EXPECT_EQ(cut_date_bands(d(2024, 2, 28), d(2024, 3, 1), 3, std::nullopt),
            days({{"20240228", "20240228"}, {"20240229", "20240229"}, {"20240301", "20240301"}}));
  EXPECT_EQ(cut_date_bands(d(1999, 12, 30), d(2000, 1, 2), 2, std::nullopt),
            days({{"19991230", "19991231"}, {"20000101", "20000102"}}));
  // Day numbers count from 1970-01-01, so this range runs from -2 to 1 and checks that cutting
  // also works across zero. The right given is copied to both bands.
  EXPECT_EQ(cut_date_bands(d(1969, 12, 30), d(1970, 1, 2), 2, "put"),
            days({{"19691230", "19691231"}, {"19700101", "19700102"}}, "put"));
  // The bounds are milliseconds since midnight: 34,200,000 is 09:30 and 57,600,000 is 16:00.
  EXPECT_EQ(cut_time_bands(34'200'000, 57'600'000, 4, std::nullopt), kTradingDay);
  // A single band keeps both bounds as given. The last end is not moved back by a millisecond,
  // since no band follows it.
  EXPECT_EQ(cut_time_bands(0, 86'399'999, 1, "call"),
            (std::vector<ShardBand>{time_band("00:00:00.000", "23:59:59.999", "call")}));
  // Asking for no bands gives an empty list and does not divide by zero.
  EXPECT_TRUE(cut_date_bands(0, 9, 0, std::nullopt).empty());
}

// The right is printed last although it comes before the bounds in the struct, and it is always
// shown: Some("call") when set, None when not.
TEST(ShardBands, DebugText) {
  EXPECT_EQ(debug_text(date_band("20240101", "20240102", "call")),
            "Date { start_date: \"20240101\", end_date: \"20240102\", right: Some(\"call\") }");
  EXPECT_EQ(debug_text(time_band("09:30:00.000", "16:00:00.000")),
            "Time { start_time: \"09:30:00.000\", end_time: \"16:00:00.000\", right: None }");
}

}  // namespace
}  // namespace velqor::shard
