/*
 * Checks how the headers of a response table become the columns and symbols of a result.
 * find_column maps one wanted name to a header index, resolve_columns does so for the whole column
 * list of a tick kind, and collect_symbol_rows pairs the resolved columns with the symbol found in
 * the rows. all_columns gives the full list that a kind can have, and extract_text_column reads
 * one column as optional texts. Cases are tables of headers, rows and expected results, and
 * several tests also count the log events raised on a miss.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/decode/symbols.hpp"
#include "tests/cpp/extract/table_builder.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::decode {
namespace {

using columns::ColumnSet;
using Strings = std::vector<std::string>;
using namespace testing;  // NOLINT

// The views point into s, so the strings must outlive the result. Callers pass a named vector or a
// case that lives through the loop, never a temporary.
std::vector<std::string_view> views(const Strings& s) { return {s.begin(), s.end()}; }

// An exact match wins wherever it stands, and among equal headers the first one counts. Only then
// are aliases tried, in the order of the alias table: for date, timestamp is taken at index 1
// although created stands before it. One header may answer for two names, as trade_timestamp does
// for ms_of_day and date. Headers are neither trimmed nor case-folded.
TEST(FindColumn, ExactNameFirstThenAliasRowsInTableOrder) {
  struct Case {
    Strings headers;
    std::string name;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {{"Timestamp", "price"}, "ms_of_day", std::nullopt},  // case-sensitive
      {{"ms_of_day", "timestamp"}, "ms_of_day", 0},
      {{"ms_of_day", "timestamp"}, "date", 1},
      {{"created", "timestamp"}, "date", 1},  // row order decides, not header order
      {{"trade_timestamp"}, "ms_of_day", 0},
      {{"trade_timestamp"}, "date", 0},
      {{"x", "symbol"}, "root", 1},
      {{"root", "symbol"}, "root", 0},
      {{"timestamp"}, "timestamp", 0},
      {{"ms_of_day"}, "timestamp", std::nullopt},   // aliases work one way
      {{"timestamp2"}, "ms_of_day", std::nullopt},  // and do not chain
      {{"implied_vol"}, "implied_volatility", 0},
      {{"quote_timestamp"}, "quote_ms_of_day", 0},
      {{"underlying_timestamp"}, "underlying_ms_of_day", 0},
      {{"price", "price"}, "price", 0},
      {{"price "}, "price", std::nullopt},
      {{}, "price", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto h = views(c.headers);
    EXPECT_EQ(find_column(h, c.name), c.expected) << c.name;
  }
}

TEST(FindColumn, MissTracesTheRequestedName) {
  velqor::testing::LogCapture logs;
  const Strings headers = {"price"};
  // The vector of views is a temporary, but it lasts until the call returns, and the strings it
  // refers to belong to headers.
  EXPECT_FALSE(find_column(views(headers), "ms_of_day"));
  const auto events =
      logs.with_message("column header not present in DataTable (optional or subset response)");
  // Aliases are tried on this miss as well, yet only one event may come out of it, naming the
  // column asked for.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, obs::Level::Trace);
  EXPECT_EQ(events[0].target, "velqor::dravoq::decode::headers");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"header", "ms_of_day"}}));
}

// The column names of every kind in order, contract tail included.
TEST(AllColumns, EveryKindListsItsColumnsInConstructorOrder) {
  // Most kinds end with these three. Price, IndexPriceAtTime, InterestRate and CalendarDay have no
  // contract columns, and OptionContract lists them itself after symbol.
  const Strings contract = {"expiration", "strike", "right"};
  const Strings trade_head = {
      "ms_of_day",      "sequence",  "ext_condition1", "ext_condition2", "ext_condition3",
      "ext_condition4", "condition", "size",           "exchange",       "price"};
  // Only Trade and TradeQuote carry these. The other kinds that start with trade_head go straight
  // on to their date or greeks.
  const Strings flags = {"condition_flags", "price_flags", "volume_type", "records_back"};
  const Strings quote = {"bid_size", "bid_exchange", "bid", "bid_condition",
                         "ask_size", "ask_exchange", "ask", "ask_condition"};
  const Strings greeks_tail = {"implied_volatility", "iv_error", "underlying_ms_of_day",
                               "underlying_price", "date"};
  // Joins the parts in the order given and removes nothing, so a name present in two parts would
  // appear twice and fail the comparison.
  const auto cat = [](std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // This order serves GreeksEod and TradeGreeksAll. GreeksAll is spelled out below because it
  // orders the same twenty names differently and puts implied_volatility and iv_error among them.
  const Strings all_greeks = {"delta",  "theta", "vega",  "rho",        "epsilon",
                              "lambda", "gamma", "vanna", "charm",      "vomma",
                              "veta",   "vera",  "speed", "zomma",      "color",
                              "ultima", "d1",    "d2",    "dual_delta", "dual_gamma"};
  // The order within each list matters, since the comparison is between whole vectors. Moving a
  // column in a tick class means moving it here too.
  const std::map<TickKind, Strings> expected = {
      {TickKind::Trade, cat({trade_head, flags, {"date"}, contract})},
      {TickKind::Quote, cat({{"ms_of_day"}, quote, {"date"}, contract})},
      {TickKind::TradeQuote,
       cat({trade_head, flags, {"quote_ms_of_day"}, quote, {"date"}, contract})},
      {TickKind::Ohlc,
       cat({{"ms_of_day", "open", "high", "low", "close", "volume", "count", "vwap", "date"},
            contract})},
      {TickKind::Eod, cat({{"created_ms_of_day", "last_trade_ms_of_day", "open", "high", "low",
                            "close", "volume", "count"},
                           quote,
                           {"date"},
                           contract})},
      {TickKind::Price, {"ms_of_day", "price", "date"}},
      {TickKind::IndexPriceAtTime, cat({trade_head, {"date"}})},
      {TickKind::MarketValue,
       cat({{"ms_of_day", "market_bid", "market_ask", "market_price", "date"}, contract})},
      {TickKind::OpenInterest, cat({{"ms_of_day", "open_interest", "date"}, contract})},
      {TickKind::InterestRate, {"date", "rate"}},
      {TickKind::Iv, cat({{"ms_of_day", "bid", "bid_implied_volatility", "midpoint",
                           "implied_volatility", "ask", "ask_implied_volatility", "iv_error",
                           "underlying_ms_of_day", "underlying_price", "date"},
                          contract})},
      {TickKind::GreeksAll, cat({{"ms_of_day",
                                  "bid",
                                  "ask",
                                  "implied_volatility",
                                  "delta",
                                  "gamma",
                                  "theta",
                                  "vega",
                                  "rho",
                                  "iv_error",
                                  "vanna",
                                  "charm",
                                  "vomma",
                                  "veta",
                                  "speed",
                                  "zomma",
                                  "color",
                                  "ultima",
                                  "d1",
                                  "d2",
                                  "dual_delta",
                                  "dual_gamma",
                                  "epsilon",
                                  "lambda",
                                  "vera",
                                  "underlying_ms_of_day",
                                  "underlying_price",
                                  "date"},
                                 contract})},
      {TickKind::GreeksEod, cat({{"ms_of_day", "open", "high", "low", "close", "volume", "count"},
                                 quote,
                                 all_greeks,
                                 greeks_tail,
                                 contract})},
      {TickKind::GreeksFirstOrder,
       cat({{"ms_of_day", "bid", "ask", "delta", "theta", "vega", "rho", "epsilon", "lambda"},
            greeks_tail,
            contract})},
      {TickKind::GreeksSecondOrder,
       cat({{"ms_of_day", "bid", "ask", "gamma", "vanna", "charm", "vomma", "veta"},
            greeks_tail,
            contract})},
      {TickKind::GreeksThirdOrder,
       cat({{"ms_of_day", "bid", "ask", "speed", "zomma", "color", "ultima"},
            greeks_tail,
            contract})},
      {TickKind::TradeGreeksAll, cat({trade_head, all_greeks, greeks_tail, contract})},
      {TickKind::TradeGreeksFirstOrder, cat({trade_head,
                                             {"delta", "theta", "vega", "rho", "epsilon", "lambda"},
                                             greeks_tail,
                                             contract})},
      {TickKind::TradeGreeksSecondOrder,
       cat({trade_head, {"gamma", "vanna", "charm", "vomma", "veta"}, greeks_tail, contract})},
      {TickKind::TradeGreeksThirdOrder,
       cat({trade_head, {"speed", "zomma", "color", "ultima"}, greeks_tail, contract})},
      {TickKind::TradeGreeksImpliedVolatility, cat({trade_head, greeks_tail, contract})},
      {TickKind::OptionContract, {"symbol", "expiration", "strike", "right"}},
      {TickKind::CalendarDay, {"date", "open_time", "close_time", "status"}},
  };
  // Fails when a kind is added without a list here. A kind entered twice is caught as well,
  // because the map keeps one entry per key and the count falls short.
  ASSERT_EQ(expected.size(), kTickKindCount);
  for (const auto& [kind, cols] : expected) {
    const ColumnSet set = columns::all_columns(kind);
    EXPECT_EQ(set.columns, cols) << tick_class_name(kind);
    // A full column list says nothing about any rows, so the symbol part must stay at its default.
    EXPECT_EQ(set.symbols, SymbolColumn{});
  }
  // Fixed totals guard against the same slip in both lists. Eod is 8 + 8 quote columns + date + 3
  // contract columns = 20, and GreeksAll is 28 + 3 = 31.
  EXPECT_EQ(columns::all_columns(TickKind::Eod).columns.size(), 20u);
  EXPECT_EQ(columns::all_columns(TickKind::GreeksAll).columns.size(), 31u);
}

// The result follows the column order of the kind, not of the headers: for Trade, timestamp,
// price, size becomes ms_of_day, size, price, date. The single timestamp fills both ms_of_day and
// date. In the Eod case without a date header, the created header likewise supplies the date.
TEST(ResolveColumns, ClaimsExactNamesBeforeAliasesAndLetsDatesShare) {
  struct Case {
    TickKind kind;
    Strings headers;
    Strings expected;
  };
  // A header the kind doesn't have is ignored, as expiration is for Price. Contract headers need
  // their exact case, so Expiration and STRIKE are lost for Quote while right stays. An
  // OptionContract takes its symbol from a root header, although find_column has no alias in that
  // direction.
  const std::vector<Case> cases = {
      {TickKind::Trade, {"timestamp", "price", "size"}, {"ms_of_day", "size", "price", "date"}},
      {TickKind::Eod,
       {"created", "last_trade", "open", "close", "date", "expiration"},
       {"created_ms_of_day", "last_trade_ms_of_day", "open", "close", "date", "expiration"}},
      {TickKind::Eod,
       {"timestamp", "timestamp2"},
       {"created_ms_of_day", "last_trade_ms_of_day", "date"}},
      {TickKind::Eod,
       {"created", "last_trade"},
       {"created_ms_of_day", "last_trade_ms_of_day", "date"}},
      {TickKind::InterestRate, {"timestamp", "rate"}, {"date", "rate"}},
      {TickKind::OptionContract,
       {"symbol", "expiration", "strike", "right"},
       {"symbol", "expiration", "strike", "right"}},
      {TickKind::OptionContract, {"root"}, {"symbol"}},
      {TickKind::Price,
       {"ms_of_day", "price", "date", "expiration"},
       {"ms_of_day", "price", "date"}},
      {TickKind::Quote,
       {"ms_of_day", "bid", "ask", "Expiration", "STRIKE", "right"},
       {"ms_of_day", "bid", "ask", "right"}},
      // Aliases fill the entries whose exact header is missing.
      {TickKind::TradeQuote,
       {"timestamp", "quote_timestamp", "price"},
       {"ms_of_day", "price", "quote_ms_of_day", "date"}},
      {TickKind::GreeksAll,
       {"ms_of_day", "implied_vol", "lambda", "vera"},
       {"ms_of_day", "implied_volatility", "lambda", "vera"}},
      {TickKind::CalendarDay,
       {"date", "type", "open", "close"},
       {"date", "open_time", "close_time", "status"}},
      {TickKind::CalendarDay,
       {"open_time", "close_time", "status"},
       {"open_time", "close_time", "status"}},
      {TickKind::CalendarDay, {"type", "open", "close"}, {"open_time", "close_time", "status"}},
  };
  for (const auto& c : cases) {
    // Compares only the columns, since headers alone can't tell which symbol the rows hold.
    EXPECT_EQ(columns::resolve_columns(c.kind, views(c.headers)).columns, c.expected)
        << tick_class_name(c.kind);
  }
}

// Ohlc has 12 columns but only 9 events are expected: the three contract columns are left out
// without a trace of their own.
TEST(ResolveColumns, EmptyHeadersGiveNoColumnsAndOneTracePerEntry) {
  velqor::testing::LogCapture logs;
  EXPECT_TRUE(columns::resolve_columns(TickKind::Ohlc, {}).columns.empty());
  EXPECT_EQ(
      logs.with_message("column header not present in DataTable (optional or subset response)")
          .size(),
      9u);
}

// One shared text gives Uniform, and differing rows give PerRow with one entry for each row. A
// null or missing cell counts as an empty text, so it makes an otherwise uniform column PerRow. A
// root column holding only numbers gives NotRecorded, the same as no root header, because numbers
// aren't coerced to text here. A root header without rows gives Uniform with an empty text.
TEST(CommonRootSymbol, UniformPerRowOrNone) {
  using S = SymbolColumn;
  struct Case {
    // Printed on failure, because headers and rows alone would make it hard to tell which case
    // broke.
    const char* name;
    Strings headers;
    std::vector<std::vector<V>> rows;
    S expected;
  };
  const std::vector<Case> cases = {
      {"no root header", {"ms_of_day"}, {{num(1)}}, {S::NotRecorded{}}},
      {"no rows", {"root"}, {}, {S::Uniform{""}}},
      {"one symbol", {"root"}, {{text("SPY")}, {text("SPY")}}, {S::Uniform{"SPY"}}},
      {"symbol header", {"x", "symbol"}, {{num(1), text("SPY")}}, {S::Uniform{"SPY"}}},
      {"two symbols", {"root"}, {{text("SPY")}, {text("QQQ")}}, {S::PerRow{{"SPY", "QQQ"}}}},
      {"null first", {"root"}, {{null()}, {text("SPY")}}, {S::PerRow{{"", "SPY"}}}},
      {"numbers only", {"root"}, {{num(1)}, {num(2)}}, {S::NotRecorded{}}},
      {"short row last",
       {"x", "root"},
       {{num(1), text("SPY")}, {num(1)}},
       {S::PerRow{{"SPY", ""}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common_root_symbol(make_table(c.headers, c.rows)), c.expected) << c.name;
  }
}

TEST(CollectSymbolRows, TagsRowsWithTheirSymbol) {
  using S = SymbolColumn;
  // 34200000 milliseconds after midnight is 09:30, and price(12345, 8) stands for 123.45. The two
  // rows differ only in their symbol, so the symbol part of the result is the only thing that can
  // change between the first two checks.
  const auto spy = std::vector<V>{text("SPY"), num(34200000), price(12345, 8), num(20240102)};
  const auto qqq = std::vector<V>{text("QQQ"), num(34200000), price(12345, 8), num(20240102)};

  ColumnSet one = columns::collect_symbol_rows(
      TickKind::Trade, make_table({"root", "ms_of_day", "price", "date"}, {spy, spy}));
  // The root header doesn't turn into a column of the trade. Its text moves to the symbol part
  // instead.
  EXPECT_EQ(one, (ColumnSet{{"ms_of_day", "price", "date"}, {S::Uniform{"SPY"}}}));

  ColumnSet per_row = columns::collect_symbol_rows(
      TickKind::Trade, make_table({"root", "ms_of_day", "price", "date"}, {spy, qqq}));
  // The column list is the same as for a single symbol, while the symbols keep the order of the
  // rows.
  EXPECT_EQ(per_row, (ColumnSet{{"ms_of_day", "price", "date"}, {S::PerRow{{"SPY", "QQQ"}}}}));

  ColumnSet quote = columns::collect_symbol_rows(
      TickKind::Quote,
      make_table({"symbol", "ms_of_day", "bid", "ask"}, {{text("SPY"), num(1), num(1), num(2)}}));
  // The symbol header works as an alias of root. No date column appears, since neither ms_of_day
  // nor any other header here can supply one.
  EXPECT_EQ(quote, (ColumnSet{{"ms_of_day", "bid", "ask"}, {S::Uniform{"SPY"}}}));

  // Without a root header the columns still resolve, and the symbol part stays at its default.
  EXPECT_EQ(columns::collect_symbol_rows(TickKind::Trade,
                                         make_table({"ms_of_day", "price"}, {{num(1), num(2)}})),
            (ColumnSet{{"ms_of_day", "price"}, {}}));
  // Columns depend on the headers alone, so a table without rows still lists price.
  EXPECT_EQ(columns::collect_symbol_rows(TickKind::Trade, make_table({"root", "price"}, {})),
            (ColumnSet{{"price"}, {S::Uniform{""}}}));

  // Contract lists carry the symbol as a column of their own.
  ColumnSet contracts = columns::collect_symbol_rows(
      TickKind::OptionContract, make_table({"root", "expiration", "strike", "right"},
                                           {{text("SPY"), num(20240119), num(400), text("C")},
                                            {text("QQQ"), num(20240119), num(400), text("P")}}));
  // The rows hold two symbols, yet the symbol part stays at its default, as a PerRow here would
  // repeat what the symbol column already holds.
  EXPECT_EQ(contracts, (ColumnSet{{"symbol", "expiration", "strike", "right"}, {}}));
}

// A column that is found gives exactly one entry per row, so positions line up with the table. A
// column that isn't found gives an empty vector, not a row of nullopts, and callers can tell the
// two apart by size.
TEST(ExtractTextColumn, OneEntryPerRowAndAWarningWhenMissing) {
  velqor::testing::LogCapture logs;
  const DataTable t = make_table(
      {"root", "strike"}, {{text("SPY"), price(415000, 7)}, {text("QQQ"), null()}, {text("IWM")}});
  // 415000 with price type 7 is 415000 * 10^-3 = 415. The null cell of the second row and the
  // missing cell of the third both become nullopt, which keeps the length at three.
  EXPECT_EQ(extract_text_column(t, "strike"),
            (std::vector<std::optional<std::string>>{"415", std::nullopt, std::nullopt}));
  EXPECT_EQ(extract_text_column(t, "symbol"),  // no alias leads from symbol to root
            (std::vector<std::optional<std::string>>{}));
  const auto warnings =
      logs.with_message("DataTable missing requested column (no alias match); returning empty Vec");
  // The strike call above ran under the same capture, so a count of one also shows that null and
  // missing cells don't raise this warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, obs::Level::Warn);
  // The warning lists the headers the table did have, joined by commas, and its row count.
  const std::vector<std::pair<std::string, std::string>> fields = {{"requested", "symbol"},
                                                                   {"column_kind", "Text"},
                                                                   {"available", "root,strike"},
                                                                   {"rows", "3"}};
  EXPECT_EQ(warnings[0].fields, fields);

  EXPECT_TRUE(extract_text_column(make_table({"root"}, {}), "symbol").empty());
  // The capture still holds the earlier warning, so an unchanged count of one means the call on
  // the empty table added nothing.
  EXPECT_EQ(logs.with_message("DataTable missing requested column (no alias match); returning "
                              "empty Vec")
                .size(),
            1u);  // no warning for a table without rows
}

}  // namespace
}  // namespace velqor::decode
