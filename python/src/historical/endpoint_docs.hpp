// What the Python view adds to each endpoint of the endpoint table: the form its methods return,
// its documentation (a one-line summary and notes on the service's behaviour: feeds and
// subscription tiers, caches, report times, request limits) and which parameters its builder
// class can set. The signature, the defaults paragraph, the overnight sentence of the text
// endpoints and the awaitable paragraph are derived from the endpoint table; the method frame
// checks at compile time that every endpoint has exactly one row here and that the forms fit the
// table's outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velqor::py::endpoint_docs {

// What a view method returns.
enum class Form : std::uint8_t {
  // rows_to_python hands this form to create_typed_list. The compile-time check accepts it for any
  // endpoint whose output is rows, since form_fits separates texts from rows and does not tell
  // this form from PlainList. Swapping the two therefore still compiles but changes the object
  // callers receive.
  TypedList,   // the typed list of the endpoint's tick kind (OptionContractList included)
  // rows_to_python hands this form to rows_to_pylist. The notes of each row that uses it end with
  // VELQOR_PLAIN_LIST, because a builder's `list()` answers differently; a new row of this form
  // needs that sentence too.
  PlainList,   // a `list` of row objects: the option snapshots and the calendar
  // Goes with Output::Strings and with no other output, which every_form_fits checks. The form
  // also makes endpoint_doc put kOvernight in front of the notes, so choosing it changes the
  // documentation as well as the result.
  StringList,  // the texts of the endpoint's text column
};

// Which parameters the endpoint's builder class has setters for.
enum class Setters : std::uint8_t {
  // The default of Row::builder_setters, so a row that leaves the member out gives its builder a
  // setter for each parameter of the endpoint.
  Every,
  // Only the required ones: every run sends the defaults of the others.
  RequiredOnly,
};

// An aggregate filled by position in kRows, so the order of the members is part of the table's
// layout. A row that needs a late member has to write the ones before it: the interest rate row
// passes `Setters::Every, {}` merely to reach symbol_values. The views and the span own nothing;
// here they point at literals and constants with static storage, and whatever a new row names must
// live as long.
struct Row {
  // The key of the row: it has to equal the endpoint's name in the endpoint table character for
  // character, since find compares the whole text. A misspelt name leaves its endpoint with no row
  // and stops the build.
  std::string_view endpoint;
  // Read by the view's methods when they convert an answer and by endpoint_doc when it decides
  // about the overnight sentence.
  Form form;
  // Becomes the first line of the docstring. endpoint_doc adds a blank line after it, so the text
  // carries no line break of its own.
  std::string_view summary;
  // Follows the summary's blank line. It is either prose or a Markdown list whose lines start with
  // "- ". For a StringList endpoint the overnight sentence and a space come directly before it on
  // the same line, so those notes have to be prose: a leading "- " would land in the middle of a
  // line and not start a list.
  std::string_view notes;
  // Narrows the builder class alone: the view's methods bind every parameter in the endpoint's
  // table entry whatever stands here.
  Setters builder_setters = Setters::Every;
  // The order in which the builder class lists its methods where it is not the usual one (the
  // optional setters in the endpoint's order, then the required ones, `timeout_ms`, `list`,
  // `list_async`, `stream`, `stream_async`, `to_parquet`, `to_parquet_async`; for the text
  // endpoints the setters, `list`, `list_async`, `timeout_ms`). The method frame checks at
  // compile time that it names each method of the class once.
  std::span<const std::string_view> builder_methods = {};
  // The enumeration whose members the endpoint's `symbol` also takes for its texts (the type
  // information names it beside `str`); empty for a symbol of texts alone.
  std::string_view symbol_values = {};
};

// Has no trailing space because endpoint_doc adds one before the notes. It is added by form, not
// by name: option_list_contracts is a list endpoint with a TypedList, so it does not get this
// sentence, and its notes say that it is updated in real time.
inline constexpr std::string_view kOvernight = "This endpoint is updated overnight.";

namespace rows {
using enum Form;

// The view's methods of the snapshot and calendar endpoints hand back a plain list, while a
// builder's list() answers with the typed list; one description serves both.
#define VELQOR_PLAIN_LIST(row_class)                                                        \
  "The `MarketDataView` methods return the rows as a plain list of " row_class " objects; " \
  "a builder's `list()` returns them as a typed list."

// The stock snapshots: which feed answers which subscription tier, and the daily cache reset.
#define VELQOR_STOCK_SNAPSHOT(delayed)                                                      \
  "The data is real time from the Nasdaq Basic feed for accounts with a higher stock "      \
  "subscription tier" delayed ". The service resets its snapshot cache at midnight "        \
  "US-Eastern every day, so the endpoint may return nothing on a weekend without eligible " \
  "messages. `symbols` is one symbol or a sequence of symbols, sent in the given order. "   \
  "`min_time` asks for a snapshot no older than that time of day (US-Eastern)."
// Starts with a comma and ends without a full stop because VELQOR_STOCK_SNAPSHOT splices it
// between "subscription tier" and ". The service resets". With an empty argument the same sentence
// closes directly after "tier".
#define VELQOR_DELAYED \
  ", and 15 minutes delayed from the UTP and CTA feeds for accounts with a lower one"
// Shared by the OHLC and the quote snapshot, so its wording has to stay true of both.
inline constexpr std::string_view kStockSnapshot = VELQOR_STOCK_SNAPSHOT(VELQOR_DELAYED);
// The trade snapshot names the real-time feed only.
inline constexpr std::string_view kStockSnapshotTrade = VELQOR_STOCK_SNAPSHOT("");
// Puts one sentence of its own before the shared text. The space that separates the two belongs to
// this first literal, as the macro's text starts directly with a word.
inline constexpr std::string_view kStockSnapshotMarketValue =
    "The market value is derived from the last NBBO quote. "
    VELQOR_STOCK_SNAPSHOT(VELQOR_DELAYED);
#undef VELQOR_DELAYED
#undef VELQOR_STOCK_SNAPSHOT

// The option snapshots: what the snapshot holds, then these lines.
#define VELQOR_OPTION_CHAIN                                                              \
  "Covers every contract of the symbol and expiration that `strike` and `right` select " \
  "(all strikes and both sides by default). " VELQOR_PLAIN_LIST("row")
// Carries a space at both ends because it stands between two sentences. A text placed before it
// ends at its full stop without a space, and VELQOR_OPTION_CHAIN after it starts directly with
// "Covers"; a space added on either side would show up doubled in the documentation.
#define VELQOR_CLOSED_DAY                                                                     \
  " No data comes back for a day on which the market was closed, and the service resets its " \
  "snapshot cache at midnight ET every night. "
// Leaves out the closed-day sentences, so the literal itself supplies the space before "Covers".
inline constexpr std::string_view kOptionSnapshotOhlc =
    "The real-time last OHLC of each contract for the trading day. " VELQOR_OPTION_CHAIN;
// Reads as three parts joined at compile time: what a row holds, the closed-day behaviour, then
// the contracts covered and the result form.
inline constexpr std::string_view kOptionSnapshotTrade =
    "The real-time last trade of each contract." VELQOR_CLOSED_DAY VELQOR_OPTION_CHAIN;
// Differs from the trade text in its first sentence alone; the behaviour on closed days comes from
// the same macro, so an edit there reaches both.
inline constexpr std::string_view kOptionSnapshotQuote =
    "The real-time last NBBO quote of each contract." VELQOR_CLOSED_DAY VELQOR_OPTION_CHAIN;
// Two times matter to a reader here: the message arrives in the morning, but its figure belongs to
// the day before. A snapshot taken on a Wednesday at 10:00 ET, after that morning's message, shows
// the open interest at Tuesday's end.
inline constexpr std::string_view kOptionSnapshotOpenInterest =
    "The last open-interest message of each contract, which OPRA reports around 06:30 ET "
    "every morning and which reflects the open interest at the end of the previous trading "
    "day." VELQOR_CLOSED_DAY VELQOR_OPTION_CHAIN;
// Has no closed-day part, so like the OHLC text it ends its own sentence with the separating
// space.
inline constexpr std::string_view kOptionSnapshotMarketValue =
    "A real-time market value of each contract, derived from its last NBBO quote. "
    VELQOR_OPTION_CHAIN;
// Serves four rows: all Greeks and the first, second and third order. It therefore speaks of the
// Greeks in general, and the summaries name the ones each endpoint returns.
inline constexpr std::string_view kOptionSnapshotGreeks =
    "The data is the latest Greeks calculation for all option contracts of the given "
    "expiration." VELQOR_CLOSED_DAY VELQOR_OPTION_CHAIN;
// Names three volatilities, one each for bid, midpoint and ask, and ties the underlying price to
// the row's underlying timestamp and not to the time of the request.
inline constexpr std::string_view kOptionSnapshotIv =
    "The implied volatilities are calculated from the national best bid, the midpoint and the "
    "national best ask of the option; the underlying price is the last one at the row's "
    "underlying timestamp. " VELQOR_OPTION_CHAIN;
#undef VELQOR_CLOSED_DAY
#undef VELQOR_OPTION_CHAIN

// Shared by the four interval-sampled Greeks histories (all, first, second and third order). It
// starts with "- " and relies on the blank line that endpoint_doc writes after the summary, which
// lets Markdown see a list. The last line has no line break, since the progress text and the
// defaults bring their own.
inline constexpr std::string_view kGreeksInterval =
    "- The data covers all contracts of the given symbol and expiration.\n"
    "- Values are calculated from the option and underlying midpoint prices; an interval is "
    "highly recommended, and the option quote then follows the rules of the quote endpoint.\n"
    "- The underlying price is the last one at the row's timestamp.\n"
    "- Multi-day requests are limited to one month of data.";
// The counterpart of kGreeksInterval for the four endpoints with one row per trade. It has no
// advice about an interval, as the trades set the rows, and its last line adds that a multi-day
// request must name an expiration.
inline constexpr std::string_view kGreeksPerTrade =
    "- The data covers all contracts of the given symbol and expiration.\n"
    "- Greeks are calculated for every trade reported by OPRA.\n"
    "- The underlying price is the last one at the row's timestamp.\n"
    "- Multi-day requests are limited to one month of data and must specify an expiration.";
// Kept apart from kGreeksInterval because volatility is worked out at three prices (bid, mid and
// ask), where the Greeks there use the midpoint.
inline constexpr std::string_view kIvInterval =
    "- Values are calculated from the national best bid, mid and ask prices of the option.\n"
    "- The underlying price is the last one at the row's timestamp.\n"
    "- Multi-day requests are limited to one month of data.";
// Here the trades supply the option prices in place of the quote's bid, mid and ask. As with the
// other per-trade notes, a multi-day request has to name an expiration.
inline constexpr std::string_view kIvPerTrade =
    "- The implied volatilities are calculated from the trades reported by OPRA.\n"
    "- The underlying price is the last one at the row's timestamp.\n"
    "- Multi-day requests are limited to one month of data and must specify an expiration.";
// The intraday option histories: what the rows are, then these two lines.
#define VELQOR_OPTION_CONTRACTS                                                             \
  "- `expiration` may be \"*\" for every expiration; `strike` and `right` select the "      \
  "contracts (all strikes and both sides by default).\n"                                    \
  "- Give either `date` or `start_date` and `end_date`; multi-day requests are limited to " \
  "one month of data"
// The bar's range is half open, so no trade falls into two bars. With a one-minute interval, a
// trade at 09:30:59.999 belongs to the bar stamped 09:30 and one at 09:31:00.000 opens the next.
// VELQOR_OPTION_CONTRACTS ends without a full stop so that each user can finish its sentence; this
// one adds just the stop.
inline constexpr std::string_view kOptionHistoryOhlc =
    "- Bars follow the SIP rules: each bar is stamped with its opening time and holds the "
    "trades with bar timestamp <= trade time < bar timestamp + `interval`.\n"
    VELQOR_OPTION_CONTRACTS ".";
// Finishes the macro's open sentence with the extra condition on multi-day requests, where the
// bars above close it directly. The leading space in that ending is needed, as the macro stops
// right after "data".
inline constexpr std::string_view kOptionHistoryTrade =
    "- Every trade reported by OPRA; extended trade conditions are not reported for options.\n"
    VELQOR_OPTION_CONTRACTS " and must specify an expiration.";
// The meaning of a row depends on `interval`: without one each row is a reported quote, with one
// each row is a sample taken at the interval's timestamp.
inline constexpr std::string_view kOptionHistoryQuote =
    "- Every NBBO quote reported by OPRA; with an `interval`, each row is the last quote at the "
    "interval's timestamp.\n" VELQOR_OPTION_CONTRACTS " and must specify an expiration.";
// The two comparisons differ when a quote and a trade share a timestamp. For a trade at
// 10:00:00.000 with quotes at 09:59:59.900 and 10:00:00.000, the default pairs it with the second
// quote and `exclusive` with the first.
inline constexpr std::string_view kOptionHistoryTradeQuote =
    "- Each trade is paired with the last NBBO quote whose timestamp is <= the trade's, or < it "
    "when `exclusive` is true.\n" VELQOR_OPTION_CONTRACTS " and must specify an expiration.";
#undef VELQOR_OPTION_CONTRACTS
// Gives each time under two names, the second in brackets being the one counted in milliseconds of
// the day. A report generated exactly at 17:15 ET stands at (17 * 60 + 15) * 60,000 = 62,100,000.
// The row's quote belongs to that moment and not to the day's last trade.
inline constexpr std::string_view kOptionHistoryEod =
    "- One row per contract and trading day of the range.\n"
    "- OPRA publishes no national end-of-day report for options, so the service generates one "
    "at 17:15 ET each day.\n"
    "- `created` (`created_ms_of_day`) is the time the report was generated and `last_trade` "
    "(`last_trade_ms_of_day`) the time of the day's last trade.\n"
    "- The quote of a row is the last NBBO quote reported by OPRA when the report was "
    "generated.";
// The day of the message and the day of the figure differ by one trading day: a message sent on a
// Tuesday morning gives Monday's closing open interest. A contract without a row is not an error,
// as OPRA may send nothing when there is no open interest.
inline constexpr std::string_view kOptionHistoryOpenInterest =
    "- Open interest is normally reported once a day by OPRA, at about 06:30 ET.\n"
    "- OPRA may send no new open-interest message for a contract that has no open interest.\n"
    "- The reported value is the open interest at the end of the previous trading day.";
// The asterisks make the last line bold in rendered Markdown, while the escaped quotes keep \"*\"
// as the literal value a caller passes for every expiration.
inline constexpr std::string_view kOptionHistoryGreeksEod =
    "- The data covers all contracts of the given symbol and expiration.\n"
    "- The Greeks are computed from the end-of-day reports generated at 17:15 ET each day, "
    "with the closing option and underlying prices.\n"
    "- **Any request with `expiration` \"*\" must be made day by day.**";

// The intraday stock histories: what the rows are, then these lines.
#define VELQOR_STOCK_INTRADAY                                                              \
  "- `venue` \"nqb\" serves the current day's history in real time from the Nasdaq Basic " \
  "feed to accounts of a higher stock subscription tier.\n"                                \
  "- Give either `date` or `start_date` and `end_date`; times of day are US-Eastern and "  \
  "bound the rows of each day. Multi-day requests are limited to one month of data."
// Uses the same half-open bars as the option history. The literal ends in a line break so that the
// first bullet of VELQOR_STOCK_INTRADAY starts its own line.
inline constexpr std::string_view kStockHistoryOhlc =
    "- Each bar of `interval` is stamped with its opening time and holds the trades with bar "
    "timestamp <= trade time < bar timestamp + `interval`.\n" VELQOR_STOCK_INTRADAY;
// The shared lines are the whole text here, which is why the macro begins with a bullet and ends
// with a full stop, unlike VELQOR_OPTION_CONTRACTS.
inline constexpr std::string_view kStockHistoryTrade = VELQOR_STOCK_INTRADAY;
// States what a row is when `interval` is given; the venue, the date parameters and the one-month
// limit come from the shared lines.
inline constexpr std::string_view kStockHistoryQuote =
    "- With an `interval`, one quote per interval: the last quote before the interval's "
    "timestamp.\n" VELQOR_STOCK_INTRADAY;
// At equal timestamps `exclusive` decides: a quote stamped at the very time of the trade is paired
// with it by default and passed over when the flag is set.
inline constexpr std::string_view kStockHistoryTradeQuote =
    "- Each trade carries the last NBBO quote at or before its time; with `exclusive` the "
    "quote is the last one strictly before the trade.\n" VELQOR_STOCK_INTRADAY;
#undef VELQOR_STOCK_INTRADAY

// The stock at-time endpoints: which feed answers, by tier and by day.
#define VELQOR_STOCK_AT_TIME(what, tier_default)                                              \
  "- One row per trading day of the range, the last " what " at or before `time_of_day` "     \
  "(US-Eastern).\n"                                                                           \
  "- A real-time request is answered from the Nasdaq Basic feed, or 15 minutes delayed from " \
  "the UTP & CTA feeds, depending on the account's stock subscription tier" tier_default      \
  ".\n"                                                                                       \
  "- A historical request returns the last " what " reported by the UTP & CTA feeds at the "  \
  "given millisecond of the day."
// The empty second argument lets the sentence about feeds end at "tier", followed by the macro's
// own full stop.
inline constexpr std::string_view kStockAtTimeTrade = VELQOR_STOCK_AT_TIME("trade", "");
// The second argument starts with a semicolon because it continues the sentence about tiers before
// the macro's full stop. The first one is inserted twice, so it has to read well after "the last"
// in both places.
inline constexpr std::string_view kStockAtTimeQuote =
    VELQOR_STOCK_AT_TIME("NBBO quote", "; a higher tier defaults to the NQB venue");
#undef VELQOR_STOCK_AT_TIME
// `also` is either empty or a complete bullet with its own line break. It stands between two
// bullets, so a text without the final break would run into the `time_of_day` line.
#define VELQOR_OPTION_AT_TIME(what, also)                                               \
  "- One row per contract and trading day of the range: the last " what " reported by " \
  "OPRA at the given millisecond of the day.\n" also                                    \
  "- `time_of_day` is the US-Eastern time of day the " what " is wanted for."
// Passes the extra bullet with its "\n" included, giving three bullets where the quote version has
// two.
inline constexpr std::string_view kOptionAtTimeTrade = VELQOR_OPTION_AT_TIME(
    "trade", "- OPRA reports no extended trade conditions for options.\n");
// The empty argument adds neither text nor a blank line, as the break before it belongs to the
// first bullet.
inline constexpr std::string_view kOptionAtTimeQuote = VELQOR_OPTION_AT_TIME("NBBO quote", "");
#undef VELQOR_OPTION_AT_TIME

// Shared by the three index snapshots (OHLC, price and market value). Unlike the stock snapshots
// it says nothing of feeds, tiers or a cache reset.
inline constexpr std::string_view kIndexSnapshot =
    "`symbols` is one index symbol or a sequence of them, sent in the given order. `min_time` "
    "asks for a snapshot no older than that time of day (US-Eastern).";
// Used for the single-date call. It names the row class in both sentences because the macro
// splices its argument in as a literal, which must be a quoted string and not a constant.
inline constexpr std::string_view kCalendar =
    "Each CalendarDay holds the date, the open and close times and the status. "
    VELQOR_PLAIN_LIST("CalendarDay");
// Says which day the answer describes, as the caller passes no date; the fields of the row are
// described in kCalendar.
inline constexpr std::string_view kCalendarOpenToday =
    "The equity market's schedule of the current day. " VELQOR_PLAIN_LIST("CalendarDay");
// Points out the text because a caller might pass the number 2024; the example shows the quotes to
// make that visible.
inline constexpr std::string_view kCalendarYear =
    "`year` is a text such as \"2024\". " VELQOR_PLAIN_LIST("CalendarDay");
#undef VELQOR_PLAIN_LIST

// The orders of the stock snapshot builders and of the contract-list builder.
inline constexpr std::string_view kStockSnapshotMethods[] = {
    "list", "venue", "symbols", "min_time", "list_async", "timeout_ms"};
// Holds four setters (date, symbol, max_dte, request_type) and the seven common methods, eleven
// names in all. A parameter added to the endpoint needs its name here as well, since
// Setters::Every gives it a setter and the list has to stay complete.
inline constexpr std::string_view kOptionListContractsMethods[] = {
    "date",       "list",         "stream",       "symbol",     "max_dte",         "list_async",
    "timeout_ms", "request_type", "stream_async", "to_parquet", "to_parquet_async"};

// One row per endpoint, looked up by name, so the grouping below serves the reader and order
// carries no meaning. Adding an endpoint to the endpoint table requires a row here before the
// program builds again, and removing one requires taking its row out. Members left off the end of
// a row take the defaults declared in Row.
inline constexpr Row kRows[] = {
    // Stocks.
    {"stock_list_symbols", StringList, "List all available stock ticker symbols.",
     "The symbols come back as a StringList whose column is \"symbol\"."},
    {"stock_list_dates", StringList,
     "List available dates for a stock by request type (EOD, TRADE, QUOTE, etc.).",
     "`symbol` may name several symbols separated by commas; the dates come back as YYYYMMDD "
     "texts in a StringList whose column is \"date\"."},
    {"stock_snapshot_ohlc", TypedList, "Get the latest OHLC snapshot for one or more stocks.",
     kStockSnapshot, Setters::Every, kStockSnapshotMethods},
    {"stock_snapshot_trade", TypedList, "Get the latest trade snapshot for one or more stocks.",
     kStockSnapshotTrade, Setters::Every, kStockSnapshotMethods},
    {"stock_snapshot_quote", TypedList,
     "Get the latest NBBO quote snapshot for one or more stocks.", kStockSnapshot,
     Setters::Every, kStockSnapshotMethods},
    {"stock_snapshot_market_value", TypedList,
     "Get the latest market value snapshot for one or more stocks.", kStockSnapshotMarketValue,
     Setters::Every, kStockSnapshotMethods},
    {"stock_history_eod", TypedList,
     "Fetch end-of-day stock data for a date range. Returns OHLCV + bid/ask per trading day.",
     "One row per trading day of the range; the bid and ask are those of the last NBBO quote "
     "when the day's report was generated, at 17:15 ET."},
    {"stock_history_ohlc", TypedList, "Fetch intraday OHLC bars for a stock on a single date.",
     kStockHistoryOhlc},
    {"stock_history_trade", TypedList, "Fetch all trades for a stock on a given date.",
     kStockHistoryTrade},
    {"stock_history_quote", TypedList,
     "Fetch NBBO quotes for a stock on a given date at a given interval.", kStockHistoryQuote},
    {"stock_history_trade_quote", TypedList,
     "Fetch combined trade + quote ticks for a stock on a given date.", kStockHistoryTradeQuote},
    {"stock_at_time_trade", TypedList,
     "Fetch the trade at a specific time of day across a date range.", kStockAtTimeTrade},
    {"stock_at_time_quote", TypedList,
     "Fetch the quote at a specific time of day across a date range.", kStockAtTimeQuote},
    // Options.
    {"option_list_symbols", StringList, "List all available option underlying symbols.",
     "The roots come back as a StringList whose column is \"symbol\"."},
    {"option_list_dates", StringList,
     "List available dates for an option contract by request type.",
     "`expiration` is YYYYMMDD, YYYY-MM-DD or a date; the dates come back in a StringList whose "
     "column is \"date\".",
     // The builder lists the dates of the whole chain: every strike and both rights.
     Setters::RequiredOnly},
    {"option_list_expirations", StringList,
     "List available expiration dates for an option underlying.",
     "`symbol` must name one root; the expirations come back as texts in a StringList whose "
     "column is \"expiration\"."},
    {"option_list_strikes", StringList,
     "List available strike prices for an option at a given expiration.",
     "`symbol` must name one root; `expiration` is YYYYMMDD, YYYY-MM-DD or a date. The strikes "
     "come back as texts in a StringList whose column is \"strike\"."},
    {"option_list_contracts", TypedList,
     "List all option contracts traded or quoted on a given date, optionally filtered to a "
     "symbol.",
     "Without `symbol` every contract of the date comes back; the rows form an "
     "OptionContractList (symbol, expiration, strike, right). This endpoint is updated in real "
     "time.",
     Setters::Every, kOptionListContractsMethods},
    {"option_snapshot_ohlc", PlainList, "Get the latest OHLC snapshot for an option contract.",
     kOptionSnapshotOhlc},
    {"option_snapshot_trade", PlainList, "Get the latest trade snapshot for an option contract.",
     kOptionSnapshotTrade},
    {"option_snapshot_quote", PlainList,
     "Get the latest NBBO quote snapshot for an option contract.", kOptionSnapshotQuote},
    {"option_snapshot_open_interest", PlainList,
     "Get the latest open interest snapshot for an option contract.", kOptionSnapshotOpenInterest},
    {"option_snapshot_market_value", PlainList,
     "Get the latest market value snapshot for an option contract.", kOptionSnapshotMarketValue},
    {"option_snapshot_greeks_implied_volatility", PlainList,
     "Get implied volatility snapshot for an option contract (from Quorvin server).",
     kOptionSnapshotIv},
    {"option_snapshot_greeks_all", PlainList,
     "Get all Greeks snapshot for an option contract (from Quorvin server).",
     kOptionSnapshotGreeks},
    {"option_snapshot_greeks_first_order", PlainList,
     "Get first-order Greeks snapshot (delta, theta, rho) for an option contract.",
     kOptionSnapshotGreeks},
    {"option_snapshot_greeks_second_order", PlainList,
     "Get second-order Greeks snapshot (gamma, vanna, charm) for an option contract.",
     kOptionSnapshotGreeks},
    {"option_snapshot_greeks_third_order", PlainList,
     "Get third-order Greeks snapshot (speed, color, ultima) for an option contract.",
     kOptionSnapshotGreeks},
    {"option_history_eod", TypedList,
     "Fetch end-of-day option data for a contract over a date range.", kOptionHistoryEod},
    {"option_history_ohlc", TypedList, "Fetch intraday OHLC bars for an option contract.",
     kOptionHistoryOhlc},
    {"option_history_trade", TypedList, "Fetch all trades for an option contract on a given date.",
     kOptionHistoryTrade},
    {"option_history_quote", TypedList, "Fetch NBBO quotes for an option contract on a given date.",
     kOptionHistoryQuote},
    {"option_history_trade_quote", TypedList,
     "Fetch combined trade + quote ticks for an option contract.", kOptionHistoryTradeQuote},
    {"option_history_open_interest", TypedList,
     "Fetch open interest history for an option contract.", kOptionHistoryOpenInterest},
    {"option_history_greeks_eod", TypedList,
     "Fetch end-of-day Greeks history for an option contract.", kOptionHistoryGreeksEod},
    {"option_history_greeks_all", TypedList,
     "Fetch all Greeks history for an option contract (intraday, sampled by interval).",
     kGreeksInterval},
    {"option_history_trade_greeks_all", TypedList,
     "Fetch all Greeks on each trade for an option contract.", kGreeksPerTrade},
    {"option_history_greeks_first_order", TypedList,
     "Fetch first-order Greeks history (intraday, sampled by interval).", kGreeksInterval},
    {"option_history_trade_greeks_first_order", TypedList,
     "Fetch first-order Greeks on each trade for an option contract.", kGreeksPerTrade},
    {"option_history_greeks_second_order", TypedList,
     "Fetch second-order Greeks history (intraday, sampled by interval).", kGreeksInterval},
    {"option_history_trade_greeks_second_order", TypedList,
     "Fetch second-order Greeks on each trade for an option contract.", kGreeksPerTrade},
    {"option_history_greeks_third_order", TypedList,
     "Fetch third-order Greeks history (intraday, sampled by interval).", kGreeksInterval},
    {"option_history_trade_greeks_third_order", TypedList,
     "Fetch third-order Greeks on each trade for an option contract.", kGreeksPerTrade},
    {"option_history_greeks_implied_volatility", TypedList,
     "Fetch implied volatility history (intraday, sampled by interval).", kIvInterval},
    {"option_history_trade_greeks_implied_volatility", TypedList,
     "Fetch implied volatility on each trade for an option contract.", kIvPerTrade},
    {"option_at_time_trade", TypedList,
     "Fetch the trade at a specific time of day across a date range for an option.",
     kOptionAtTimeTrade},
    {"option_at_time_quote", TypedList,
     "Fetch the quote at a specific time of day across a date range for an option.",
     kOptionAtTimeQuote},
    // Indices, rates, calendar.
    {"index_list_symbols", StringList, "List all available index symbols.",
     "The symbols come back as a StringList whose column is \"symbol\"."},
    {"index_list_dates", StringList, "List available dates for an index symbol.",
     "The dates come back as YYYYMMDD texts in a StringList whose column is \"date\"."},
    {"index_snapshot_ohlc", TypedList, "Get the latest OHLC snapshot for one or more indices.",
     kIndexSnapshot},
    {"index_snapshot_price", TypedList, "Get the latest price snapshot for one or more indices.",
     kIndexSnapshot},
    {"index_snapshot_market_value", TypedList,
     "Get the latest market value snapshot for one or more indices.", kIndexSnapshot},
    {"index_history_eod", TypedList, "Fetch end-of-day index data for a date range.",
     "One end-of-day report of the index per trading date of the range."},
    {"index_history_ohlc", TypedList, "Fetch intraday OHLC bars for an index.",
     "Each bar of `interval` is stamped with its opening time and holds the reports at or after "
     "it and before the next bar."},
    {"index_history_price", TypedList, "Fetch intraday price history for an index.",
     "The index's price at each stamp of the `interval` grid between `start_time` and "
     "`end_time`; give either `date` or `start_date` and `end_date`."},
    {"index_at_time_price", TypedList,
     "Fetch the index price at a specific time of day across a date range.",
     "One row per date of the range, the price at `time_of_day` (US-Eastern)."},
    {"interest_rate_history_eod", TypedList, "Fetch end-of-day interest rate history.",
     "`symbol` names the rate (the members of RateType stand for their names); one row per date "
     "of the range.",
     Setters::Every, {}, "RateType"},
    {"calendar_open_today", PlainList, "Check whether the market is open today.",
     kCalendarOpenToday},
    {"calendar_on_date", PlainList, "Get calendar information for a specific date.", kCalendar},
    {"calendar_year", PlainList,
     "Get equity market holidays and early-close days for a year (vendor `year_holidays` "
     "endpoint \u2014 only non-standard days, not every trading day).",
     kCalendarYear},
};
}  // namespace rows

using rows::kRows;

// Scans the table from the start, which is fine for its size, and being constexpr serves both the
// compile-time checks and calls at run time. The pointer leads into kRows and stays valid for the
// whole program. Callers in the method file dereference it unchecked, which holds for names taken
// from the endpoint table because every_endpoint_documented_once proves that each has a row.
constexpr const Row* find(std::string_view endpoint) {
  // Has to loop by reference: the address of `r` is returned, and a copy would be gone once the
  // function ends.
  for (const Row& r : kRows) {
    // Compares whole names with case, so "stock_history_trade" does not stop at
    // "stock_history_trade_quote". As names are unique, the first match is the sole one.
    if (r.endpoint == endpoint) return &r;
  }
  // Reached for a name outside the table; a caller with a name from elsewhere has to test for it.
  return nullptr;
}

}  // namespace velqor::py::endpoint_docs
