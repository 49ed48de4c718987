/*
 * Exercises the extractor that turns a wire table into typed rows for a given TickKind. One group
 * of tests loops over the kinds and checks shared rules for missing columns, null cells and unset
 * cells. A second group feeds tables of Case values to run_cases, which compares single fields as
 * text or the exact error message. The last tests cover which bad cell is reported first, filling
 * across block borders, row size and alignment, and the match between the typed and the run-time
 * form of extract. required_columns and good_required_cell supply the smallest valid input for the
 * loops.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/dravoq/decode/extract.hpp"
#include "tests/cpp/extract/table_builder.hpp"

namespace velqor::decode {
namespace {

using namespace testing;  // NOLINT
using Strings = std::vector<std::string>;
using Rows = std::vector<std::vector<V>>;

// As a time of day this is (17 * 3600 + 15 * 60) * 1000 = 62100000 ms, the value later cases
// expect along with the date 20240315.
constexpr std::int64_t k20240315_2115Z = 1710537300000;  // 17:15 Eastern daylight time

// The required columns of every kind, in lookup order.
const std::map<TickKind, Strings>& required_columns() {
  // Built on the first call and kept for the whole run, so callers may hold references into it.
  // The order inside a list matters: when several required columns are absent, the tests expect
  // the first one listed to be named.
  static const std::map<TickKind, Strings> m = {
      {TickKind::Trade, {"ms_of_day", "price"}},
      {TickKind::Quote, {"ms_of_day", "bid", "ask"}},
      {TickKind::TradeQuote, {"ms_of_day", "price"}},
      {TickKind::Ohlc, {"ms_of_day", "open"}},
      {TickKind::Eod, {"created"}},
      {TickKind::OpenInterest, {"ms_of_day"}},
      {TickKind::MarketValue, {"ms_of_day"}},
      {TickKind::Price, {"ms_of_day", "price"}},
      {TickKind::IndexPriceAtTime, {"ms_of_day", "price"}},
      {TickKind::InterestRate, {"created"}},
      {TickKind::Iv, {"ms_of_day"}},
      {TickKind::CalendarDay, {"type"}},
      {TickKind::OptionContract, {"root"}},
      {TickKind::GreeksAll, {"ms_of_day"}},
      {TickKind::GreeksEod, {"ms_of_day"}},
      {TickKind::GreeksFirstOrder, {"ms_of_day"}},
      {TickKind::GreeksSecondOrder, {"ms_of_day"}},
      {TickKind::GreeksThirdOrder, {"ms_of_day"}},
      {TickKind::TradeGreeksAll, {"ms_of_day", "price"}},
      {TickKind::TradeGreeksFirstOrder, {"ms_of_day", "price"}},
      {TickKind::TradeGreeksSecondOrder, {"ms_of_day", "price"}},
      {TickKind::TradeGreeksThirdOrder, {"ms_of_day", "price"}},
      {TickKind::TradeGreeksImpliedVolatility, {"ms_of_day", "price"}},
  };
  return m;
}

// A cell every required column of the kinds accepts (and that "created" also reads as a date).
V good_required_cell(std::string_view wire) {
  // A plain number will not do for created: the end-of-day kind also takes its date from this cell
  // when no date column is present, and 1 is not a date.
  if (wire == "created") return ts(k20240315_2115Z);
  if (wire == "type") return text("open");
  if (wire == "root") return text("SPY");
  // Number is accepted both as a time of day and as a price, which covers the remaining required
  // columns.
  return num(1);
}

TEST(Extract, MissingRequiredColumnIsReportedOnlyForTablesWithRows) {
  // Fails when a kind is added without an entry in the map, which would otherwise leave it
  // untested here.
  ASSERT_EQ(required_columns().size(), kTickKindCount);
  for (const auto& [kind, required] : required_columns()) {
    SCOPED_TRACE(tick_class_name(kind));
    // For Quote this gives three rounds: no required column present reports ms_of_day, ms_of_day
    // alone reports bid, and ms_of_day with bid reports ask.
    for (std::size_t k = 0; k < required.size(); ++k) {
      // The first k required columns are there, the next one is not.
      Strings headers(required.begin(), required.begin() + static_cast<std::ptrdiff_t>(k));
      // Keeps the header list from being empty when k is 0 and shows that unrelated headers are
      // listed in the message too.
      headers.push_back("other");
      std::vector<V> row;
      for (const auto& h : headers) row.push_back(good_required_cell(h));
      std::string available;
      for (const auto& h : headers) available += (available.empty() ? "" : ",") + h;

      auto with_rows = extract(kind, make_table(headers, repeat(2, row)));
      EXPECT_EQ(error_text(with_rows),
                "required column `" + required[k] +
                    "` missing from 2-row DataTable; available headers: " + available);
      // The same headers without rows must succeed, since there is no row that would need the
      // column.
      auto without_rows = extract(kind, make_table(headers, {}));
      ASSERT_TRUE(without_rows) << without_rows.error().display();
      EXPECT_EQ(row_count(*without_rows), 0u);
    }
    // A row without cells still counts as a row, so the column is required and the list of
    // available headers ends up empty.
    EXPECT_EQ(
        error_text(extract(kind, make_table({}, {{}}))),
        "required column `" + required[0] + "` missing from 1-row DataTable; available headers: ");
    auto empty = extract(kind, make_table({}, {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(row_count(*empty), 0u);
  }
}

// Wire headers of every field of a kind, each once.
Strings wire_headers(TickKind kind) {
  Strings out;
  for (const FieldSpec& f : kind_spec(kind).fields) {
    // Fields can share a wire column. Adding it once keeps the table free of duplicate headers,
    // and the order of first appearance is kept.
    if (std::find(out.begin(), out.end(), f.wire) == out.end()) out.emplace_back(f.wire);
  }
  return out;
}

TEST(Extract, NullCellsLeaveZeroOrAbsentInEveryKind) {
  for (const KindSpec& spec : kKindSpecs) {
    // Kinds handled by another engine do not follow the shared rules checked in this loop.
    if (spec.engine != Engine::Generic) continue;
    SCOPED_TRACE(spec.row_type);
    const Strings headers = wire_headers(spec.kind);
    // Required columns get a null as well: the column has to exist, but its cell may be empty.
    auto rows = extract(spec.kind, make_table(headers, {std::vector<V>(headers.size(), null())}));
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(row_count(*rows), 1u);
    for (const FieldSpec& f : spec.fields) {
      // An optional integer shows None, which keeps an absent value apart from a real 0; the other
      // field types have no such state and fall back to 0.
      EXPECT_EQ(field_text(*rows, 0, f.name), f.type == FieldType::OptI32 ? "None" : "0") << f.name;
    }
  }
}

TEST(Extract, MissingColumnsLeaveZeroOrAbsentInEveryKind) {
  for (const KindSpec& spec : kKindSpecs) {
    if (spec.engine != Engine::Generic) continue;
    SCOPED_TRACE(spec.row_type);
    const Strings& required = required_columns().at(spec.kind);
    std::vector<V> row;
    for (const auto& h : required) row.push_back(good_required_cell(h));
    // Only the required columns are in the table, so the remaining fields have to come from
    // defaults.
    auto rows = extract(spec.kind, make_table(required, {row}));
    ASSERT_TRUE(rows) << rows.error().display();
    for (const FieldSpec& f : spec.fields) {
      // Required fields hold the sample values and not defaults. The date is skipped because it
      // can be derived from a required column: a created timestamp fills it even when there is no
      // date header.
      if (f.need == Need::Required || f.wire == "date") continue;
      EXPECT_EQ(field_text(*rows, 0, f.name), f.type == FieldType::OptI32 ? "None" : "0") << f.name;
    }
  }
}

// The kinds a filler accepts, as its errors name them.
std::string expected_kinds(Fill fill) {
  // The order of the names is part of the message, so Price|Number and Number|Price are not
  // interchangeable. The loose integer fillers take a Price cell that their strict counterparts
  // refuse. Without a default label, compilers that warn about unhandled enumerators can point out
  // a new Fill value.
  switch (fill) {
    case Fill::F64:
      return "Price|Number";
    case Fill::I32:
    case Fill::OptI32:
      return "Number|Timestamp";
    case Fill::I64:
      return "Number|Price";
    case Fill::Date:
      return "Number|Timestamp|Text";
    case Fill::DateNumberText:
    case Fill::Right:
      return "Number|Text";
    case Fill::LooseI32:
    case Fill::LooseOptI32:
    case Fill::LooseI64:
    case Fill::LooseDate:
      return "Number|Price|Timestamp";
    case Fill::Custom:
      break;
  }
  // Reached for Custom, which has no fixed list of kinds; the text matches none of the lists
  // above.
  return "?";
}

// An Unset cell is never accepted: every column of every kind names itself, its index and the
// row, and the kinds its filler accepts.
TEST(Extract, UnsetCellIsATypeMismatchInEveryColumn) {
  for (const KindSpec& spec : kKindSpecs) {
    if (spec.engine != Engine::Generic) continue;
    const Strings& required = required_columns().at(spec.kind);
    for (const FieldSpec& f : spec.fields) {
      SCOPED_TRACE(std::string(spec.row_type) + "." + std::string(f.name));
      Strings headers = required;
      std::vector<V> good;
      for (const auto& h : required) good.push_back(good_required_cell(h));
      std::size_t index = 0;
      // An optional column is appended behind the required ones with a null as its harmless value.
      // For size of a trade the headers become ms_of_day, price, size, and the index is 2.
      if (f.need != Need::Required) {
        headers.emplace_back(f.wire);
        good.push_back(null());
        index = headers.size() - 1;
      } else {
        // A required column is in the table already. Appending it again would put the bad cell in
        // a duplicate, and lookup takes the first header of a name.
        index = static_cast<std::size_t>(std::find(headers.begin(), headers.end(), f.wire) -
                                         headers.begin());
      }
      Rows rows = repeat(3, good);
      // Two good rows come first, so the row number in the message must be counted and cannot be a
      // constant 0.
      rows[2][index] = unset();
      EXPECT_EQ(error_text(extract(spec.kind, make_table(headers, rows))),
                "column `" + std::string(f.wire) + "` (index " + std::to_string(index) +
                    ", row 2): expected " + expected_kinds(f.fill) + ", got Unset");
    }
  }
}

// Names one field of one decoded row, counted from 0. The field is the member name, such as
// lambda_, and not the wire header lambda; the value is in the text form of field_text, where an
// absent optional integer is None.
struct Expect {
  std::size_t row;
  std::string field;
  std::string value;
};

// One table with its expected outcome. Cells in a row match the headers by position, and a row may
// be shorter than the headers to provoke a missing cell. A non-empty error makes it a failure
// case, for which the expect list is not looked at.
struct Case {
  const char* name;
  TickKind kind;
  Strings headers;
  Rows rows;
  std::vector<Expect> expect;  // checked when `error` is empty
  std::string error;
};

// Runs the cases in order, with the trace naming the one that fails. The ASSERT checks return from
// this function, so a decode failure in a success case also ends the cases after it.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = extract(c.kind, make_table(c.headers, c.rows));
    // Must come before the dereference below, because a failed result holds no rows to read.
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(rows), c.error);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(row_count(*rows), c.rows.size());
    for (const Expect& e : c.expect) {
      EXPECT_EQ(field_text(*rows, e.row, e.field), e.value) << e.field << " of row " << e.row;
    }
  }
}

// This instant is the first millisecond of 2101 in UTC. One millisecond less is still accepted and
// gives the date 21001231, as an end-of-day case shows.
const std::string kNotUtcWindow =
    "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion window";

// Prices scale by type, so price(12345, 8) is 12345 / 100 = 123.45, while a Number such as 101 is
// taken as it is. Integer columns are strict here: Price cells are refused in size and bid_size.
// The sequence may be as low as -2147483648, but 2147483648 is one above the largest 32-bit
// integer and overflows.
TEST(Extract, TradeShapedRows) {
  const Strings h = {"ms_of_day", "price", "size", "condition", "sequence", "exchange"};
  // 1710513000250 is 14:30:00.250 UTC, or 10:30:00.250 in Eastern daylight time, hence 37800250
  // ms. Under the header ms_of_day such a timestamp sets the time alone and the date stays 0;
  // under trade_timestamp or timestamp it also fills the date. A column found by an alias is still
  // reported under the wanted name with its real index, as with timestamp at index 1. Columns a
  // kind does not use may hold any cell, such as text in vera.
  run_cases({
      {"prices scale, numbers stay, nulls",
       TickKind::Trade,
       h,
       {{num(34200000), price(12345, 8), null(), null(), num(-2147483648), num(4)},
        {num(1), num(101), num(7), num(3), num(2), null()}},
       {{0, "price", "123.45"},
        {0, "size", "0"},
        {0, "condition", "None"},
        {0, "sequence", "-2147483648"},
        {0, "exchange", "4"},
        {1, "price", "101"},
        {1, "condition", "3"},
        {1, "exchange", "None"},
        {0, "ext_condition4", "None"},
        {0, "expiration", "0"},
        {0, "strike", "0"},
        {0, "right", "0"}},
       ""},
      {"text price",
       TickKind::Trade,
       {"ms_of_day", "price"},
       {{num(1), text("1.5")}},
       {},
       "column `price` (index 1, row 0): expected Price|Number, got Text"},
      {"price type 25",
       TickKind::TradeGreeksAll,
       {"ms_of_day", "price"},
       {{num(1), price(1, 25)}},
       {},
       "invalid price_type 25 (expected 0..=19)"},
      {"negative price type",
       TickKind::Trade,
       {"ms_of_day", "price"},
       {{num(1), price(1, -1)}},
       {},
       "invalid price_type -1 (expected 0..=19)"},
      {"price type 0",
       TickKind::TradeGreeksAll,
       {"ms_of_day", "price"},
       {{num(1), price(999, 0)}},
       {{0, "price", "0"}},
       ""},
      {"sequence overflow",
       TickKind::Trade,
       {"ms_of_day", "price", "sequence"},
       {{num(1), num(1), num(2147483648)}},
       {},
       "integer overflow: int64 2147483648 does not fit i32"},
      {"price cell in size",
       TickKind::Trade,
       {"ms_of_day", "price", "size"},
       {{num(1), num(1), price(5, 10)}},
       {},
       "column `size` (index 2, row 0): expected Number|Timestamp, got Price"},
      {"timestamp time of day",
       TickKind::TradeQuote,
       {"ms_of_day", "price"},
       {{ts(1710513000250), num(1)}},
       {{0, "ms_of_day", "37800250"}, {0, "date", "0"}},
       ""},
      {"timestamp past the window",
       TickKind::TradeQuote,
       {"ms_of_day", "price"},
       {{ts(4133980800000), num(1)}},
       {},
       kNotUtcWindow},
      {"trade and quote timestamps",
       TickKind::TradeQuote,
       {"trade_timestamp", "quote_timestamp", "price"},
       {{ts(1710513000250), ts(1710512999000), num(1)}},
       {{0, "ms_of_day", "37800250"}, {0, "date", "20240315"}, {0, "quote_ms_of_day", "37799000"}},
       ""},
      {"alias errors carry the wanted name",
       TickKind::Trade,
       {"x", "timestamp", "price"},
       {{num(0), text("09:30"), num(1)}},
       {},
       "column `ms_of_day` (index 1, row 0): expected Number|Timestamp, got Text"},
      {"index at-time: one timestamp column, contract headers ignored",
       TickKind::IndexPriceAtTime,
       {"timestamp", "price", "expiration", "strike", "right"},
       {{ts(k20240315_2115Z), price(500012, 8), text("bad"), text("bad"), text("bad")}},
       {{0, "ms_of_day", "62100000"}, {0, "date", "20240315"}, {0, "price", "5000.12"}},
       ""},
      {"per-trade IV without price",
       TickKind::TradeGreeksImpliedVolatility,
       {"ms_of_day"},
       {{num(1)}},
       {},
       "required column `price` missing from 1-row DataTable; available headers: ms_of_day"},
      {"per-trade Greeks columns",
       TickKind::TradeGreeksFirstOrder,
       {"ms_of_day", "price", "lambda", "implied_vol", "underlying_timestamp", "vera"},
       {{num(1), num(2), num(3), price(25, 10), ts(1710513000250), text("ignored")}},
       {{0, "lambda_", "3"},
        {0, "implied_volatility", "25"},
        {0, "underlying_ms_of_day", "37800250"}},
       ""},
      {"third order ignores vera",
       TickKind::TradeGreeksThirdOrder,
       {"ms_of_day", "price", "vera", "speed"},
       {{num(1), num(2), text("x"), num(4)}},
       {{0, "speed", "4"}},
       ""},
      {"trade-quote quote columns are strict",
       TickKind::TradeQuote,
       {"ms_of_day", "price", "bid_size"},
       {{num(1), num(2), price(3, 10)}},
       {},
       "column `bid_size` (index 2, row 0): expected Number|Timestamp, got Price"},
      {"row shorter than a column",
       TickKind::Trade,
       {"ms_of_day", "price", "size"},
       {{num(1), num(2), num(3)}, {num(1), num(2)}},
       {},
       "column 2: missing cell"},
  });
}

// Volume and count are 64-bit, so 10000000000 fits. A Price cell in volume is scaled and its
// fraction dropped: price(1234567, 9) is 123456.7 and becomes 123456.
TEST(Extract, QuoteBarPriceAndIvRows) {
  // 1705375800000 is 03:30 UTC on 16 January 2024 but 22:30 on the 15th in Eastern standard time,
  // so the bar gets 81000000 ms and the earlier date. A conversion that took the day from UTC
  // would fail here. The headers implied_vol, bid_implied_vol and ask_implied_vol are aliases of
  // the longer field names.
  run_cases({
      {"quote without exchanges and conditions",
       TickKind::Quote,
       {"ms_of_day", "bid_size", "bid", "ask_size", "ask", "date"},
       {{num(34200000), num(10), price(10025, 8), num(20), price(10030, 8), num(20240102)}},
       {{0, "bid", "100.25"},
        {0, "ask", "100.3"},
        {0, "bid_size", "10"},
        {0, "bid_exchange", "None"},
        {0, "bid_condition", "None"},
        {0, "ask_exchange", "None"},
        {0, "ask_condition", "None"},
        {0, "date", "20240102"},
        {0, "expiration", "0"},
        {0, "strike", "0"},
        {0, "right", "0"}},
       ""},
      {"quote needs ask",
       TickKind::Quote,
       {"ms_of_day", "bid"},
       {{num(1), num(1)}},
       {},
       "required column `ask` missing from 1-row DataTable; available headers: ms_of_day,bid"},
      {"bar from one timestamp column",
       TickKind::Ohlc,
       {"timestamp", "open"},
       {{ts(1705375800000), num(1)}},
       {{0, "ms_of_day", "81000000"}, {0, "date", "20240115"}},
       ""},
      {"bar volume as a price",
       TickKind::Ohlc,
       {"ms_of_day", "open", "volume", "count"},
       {{num(1), num(1), price(1234567, 9), num(10000000000)}},
       {{0, "volume", "123456"}, {0, "count", "10000000000"}},
       ""},
      {"price needs its time",
       TickKind::Price,
       {"date"},
       {{num(20240102)}},
       {},
       "required column `ms_of_day` missing from 1-row DataTable; available headers: date"},
      {"snapshot implied volatility",
       TickKind::Iv,
       {"ms_of_day", "implied_vol", "iv_error", "date"},
       {{num(1), price(2512, 6), num(0), text("2024-03-15")}},
       {{0, "implied_volatility", "0.2512"}, {0, "bid", "0"}, {0, "date", "20240315"}},
       ""},
      {"bid and ask implied volatility aliases",
       TickKind::Iv,
       {"ms_of_day", "bid_implied_vol", "ask_implied_vol"},
       {{num(1), num(2), num(3)}},
       {{0, "bid_implied_volatility", "2"}, {0, "ask_implied_volatility", "3"}},
       ""},
  });
}

// Loose reading takes the raw value of a Price cell and ignores its type: price(12345, 4) gives
// 12345, and price(300, 25) passes with a type that would be invalid for a price. The 32-bit range
// still applies.
TEST(Extract, EndOfDayRowsReadIntegersLoosely) {
  const Strings h = {"created", "date"};
  // With a date column, created may be a plain number of milliseconds. Without one the date is
  // read from created, so 61200000 is rejected as a date. The date column itself refuses text,
  // whereas expiration takes text and refuses Price, since the two use different fillers.
  run_cases({
      {"created and date from one timestamp",
       TickKind::Eod,
       {"timestamp", "open", "close"},
       {{ts(k20240315_2115Z), num(1), num(2)}, {ts(1705375800000), num(1), num(2)}},
       {{0, "created_ms_of_day", "62100000"},
        {0, "date", "20240315"},
        {1, "created_ms_of_day", "81000000"},
        {1, "date", "20240115"}},
       ""},
      {"created as number is no date",
       TickKind::Eod,
       {"created"},
       {{num(61200000)}},
       {},
       R"(invalid date text "61200000" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"created past the window",
       TickKind::Eod,
       {"created"},
       {{ts(4133980800000)}},
       {},
       kNotUtcWindow},
      {"created at the last instant",
       TickKind::Eod,
       {"created"},
       {{ts(4133980799999)}},
       {{0, "date", "21001231"}},
       ""},
      {"loose integers",
       TickKind::Eod,
       {"created", "date", "volume", "count", "bid_size", "bid_exchange", "ask_exchange",
        "last_trade"},
       {{num(62100000), num(20240229), price(12345, 4), num(10000000000), price(300, 25),
         price(7, 3), null(), ts(1710513000250)}},
       {{0, "volume", "12345"},
        {0, "count", "10000000000"},
        {0, "bid_size", "300"},
        {0, "bid_exchange", "7"},
        {0, "ask_exchange", "None"},
        {0, "ask_condition", "None"},
        {0, "last_trade_ms_of_day", "37800250"},
        {0, "date", "20240229"}},
       ""},
      {"bid size overflow",
       TickKind::Eod,
       {"created", "date", "bid_size"},
       {{num(1), num(20240102), num(2147483648)}},
       {},
       "integer overflow: int64 2147483648 does not fit i32"},
      {"date as negative price",
       TickKind::Eod,
       h,
       {{num(1), price(-5, 10)}},
       {},
       R"(invalid date text "-5" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"date as text",
       TickKind::Eod,
       h,
       {{num(1), text("2024-01-02")}},
       {},
       "column `date` (index 1, row 0): expected Number|Price|Timestamp, got Text"},
      {"expiration as text",
       TickKind::Eod,
       {"created", "date", "expiration"},
       {{num(1), num(20240102), text("2024-06-21")}},
       {{0, "expiration", "20240621"}},
       ""},
      {"expiration as price",
       TickKind::Eod,
       {"created", "date", "expiration"},
       {{num(1), num(20240102), price(20240621, 10)}},
       {},
       "column `expiration` (index 2, row 0): expected Number|Text, got Price"},
      {"no created, no timestamp",
       TickKind::Eod,
       {"open"},
       {{num(1)}},
       {},
       "required column `created` missing from 1-row DataTable; available headers: open"},
  });
  // 2023 is no leap year, 13 is no month, and 1899 lies before the supported range. A Number 0 is
  // an error as well, although 0 is also what a date field holds when nothing filled it.
  for (std::int64_t bad : {20230229, 20241301, 18991231, 0}) {
    EXPECT_EQ(
        error_text(extract(TickKind::Eod, make_table(h, {{num(1), num(bad)}}))),
        "invalid date text \"" + std::to_string(bad) + "\" (expected YYYY-MM-DD or YYYYMMDD)");
  }
}

// Greeks accept Price or Number cells, and null or absent ones read as 0. End-of-day Greeks differ
// from plain end-of-day rows: volume and count are scaled by the price type, and bid_size refuses
// Price.
TEST(Extract, GreeksRows) {
  // The scaled integers are cut toward zero: price(123456, 7) is 123.456 and gives 123, and the
  // negative value gives -123. A type above 10 scales up, so price(5, 12) is 5 * 100 = 500.
  // Because the type matters for volume here, type 20 is an error, while loose reading would have
  // ignored it.
  run_cases({
      {"greeks-all values",
       TickKind::GreeksAll,
       {"ms_of_day", "delta", "vega", "bid", "lambda", "date"},
       {{num(1), num(3), null(), price(12345, 8), num(5), num(20240102)}},
       {{0, "delta", "3"},
        {0, "vega", "0"},
        {0, "bid", "123.45"},
        {0, "lambda_", "5"},
        {0, "gamma", "0"},
        {0, "expiration", "0"}},
       ""},
      {"greeks-all theta as text",
       TickKind::GreeksAll,
       {"ms_of_day", "x", "theta"},
       {{num(1), num(0), text("0.1")}},
       {},
       "column `theta` (index 2, row 0): expected Price|Number, got Text"},
      {"first order without lambda",
       TickKind::GreeksFirstOrder,
       {"ms_of_day", "delta"},
       {{num(1), num(2)}, {num(1), num(2)}},
       {{1, "lambda_", "0"}, {1, "delta", "2"}},
       ""},
      {"third order speed as text",
       TickKind::GreeksThirdOrder,
       {"ms_of_day", "speed"},
       {{num(1), text("fast")}},
       {},
       "column `speed` (index 1, row 0): expected Price|Number, got Text"},
      {"greeks-eod strict quote and scaled volume",
       TickKind::GreeksEod,
       {"ms_of_day", "volume", "count", "bid_exchange", "open"},
       {{num(1), price(123456, 7), price(-123456, 7), num(7), price(12345, 8)},
        {num(1), num(42), price(5, 12), null(), null()}},
       {{0, "volume", "123"},
        {0, "count", "-123"},
        {0, "bid_exchange", "7"},
        {0, "open", "123.45"},
        {1, "volume", "42"},
        {1, "count", "500"},
        {1, "bid_exchange", "None"},
        {1, "ask_condition", "None"}},
       ""},
      {"greeks-eod volume price type 20",
       TickKind::GreeksEod,
       {"ms_of_day", "volume"},
       {{num(1), price(5, 20)}},
       {},
       "invalid price_type 20 (expected 0..=19)"},
      {"greeks-eod price in bid size",
       TickKind::GreeksEod,
       {"ms_of_day", "bid_size"},
       {{num(1), price(5, 10)}},
       {},
       "column `bid_size` (index 1, row 0): expected Number|Timestamp, got Price"},
      {"greeks-eod alias error names the wanted column",
       TickKind::GreeksEod,
       {"ms_of_day", "implied_vol"},
       {{num(1), text("x")}},
       {},
       "column `implied_volatility` (index 1, row 0): expected Price|Number, got Text"},
  });
}

// The contract columns expiration, strike and right are matched by case, and a repeated header is
// read at its first position.
TEST(Extract, ContractColumnsByExactNameOnly) {
  // The capitalised headers and the second expiration hold the text bad in the first row. Reading
  // any of them in place of the right column would make the decode fail.
  const Strings h = {"ms_of_day",  "market_bid", "expiration", "Expiration",
                     "expiration", "strike",     "STRIKE",     "right"};
  // A right is stored as a character code, 67 for C or CALL and 80 for P or PUT, and 0 stands for
  // none. The number 80 passes directly, but a lower-case c is refused. A lone STRIKE header is
  // ignored, so strike stays 0 without an error.
  run_cases({
      {"first exact header wins",
       TickKind::MarketValue,
       h,
       {{num(1), num(2), num(20240119), text("bad"), text("bad"), price(415000, 7), text("bad"),
         text("CALL")},
        {num(1), num(2), text("2024-01-19"), null(), null(), num(400), null(), null()}},
       {{0, "expiration", "20240119"},
        {0, "strike", "415"},
        {0, "right", "67"},
        {0, "market_ask", "0"},
        {1, "expiration", "20240119"},
        {1, "strike", "400"},
        {1, "right", "0"}},
       ""},
      {"only a capitalised strike",
       TickKind::MarketValue,
       {"ms_of_day", "STRIKE"},
       {{num(1), num(400)}},
       {{0, "strike", "0"}},
       ""},
      {"right P and PUT and 80",
       TickKind::OpenInterest,
       {"ms_of_day", "right"},
       {{num(1), text("P")}, {num(1), text("PUT")}, {num(1), num(80)}},
       {{0, "right", "80"}, {1, "right", "80"}, {2, "right", "80"}},
       ""},
      {"lower-case right",
       TickKind::OpenInterest,
       {"ms_of_day", "right"},
       {{num(1), text("c")}},
       {},
       R"(unknown enum variant "c" on field `right`)"},
      {"invalid expiration number",
       TickKind::GreeksAll,
       {"ms_of_day", "expiration"},
       {{num(1), num(20240230)}},
       {},
       R"(invalid date text "20240230" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"open interest overflow",
       TickKind::OpenInterest,
       {"ms_of_day", "open_interest"},
       {{num(1), num(3000000000)}},
       {},
       "integer overflow: int64 3000000000 does not fit i32"},
  });
}

// Here created is read as a date and takes text with or without dashes, a number or a timestamp,
// unlike the date column of end-of-day rows, which refuses text. price(52500, 6) is 52500 / 10000
// = 5.25. A timestamp header stands in for created, and errors then name created.
TEST(Extract, InterestRateRows) {
  run_cases({
      {"created and rate",
       TickKind::InterestRate,
       {"created", "rate"},
       {{text("2024-03-15"), num(5)}, {text("20240315"), price(52500, 6)}, {num(20240315), null()}},
       {{0, "date", "20240315"},
        {0, "rate", "5"},
        {1, "date", "20240315"},
        {1, "rate", "5.25"},
        {2, "rate", "0"}},
       ""},
      {"timestamp header",
       TickKind::InterestRate,
       {"timestamp", "rate"},
       {{ts(k20240315_2115Z), num(5)}},
       {{0, "date", "20240315"}},
       ""},
      {"errors name created",
       TickKind::InterestRate,
       {"timestamp"},
       {{price(1, 10)}},
       {},
       "column `created` (index 0, row 0): expected Number|Timestamp|Text, got Price"},
      {"rate as text",
       TickKind::InterestRate,
       {"created", "rate"},
       {{num(20240315), text("5.25")}},
       {},
       "column `rate` (index 1, row 0): expected Price|Number, got Text"},
  });
}

// Rows with one bad cell each in the given (row, column) places; the rest hold Number 1.
Rows rows_with_bad_cells(std::size_t n, std::size_t width,
                         const std::vector<std::pair<std::size_t, std::size_t>>& bad) {
  Rows rows = repeat(n, std::vector<V>(width, num(1)));
  // The places are not range checked, so r must be below n and c below width.
  for (auto [r, c] : bad) rows[r][c] = text("bad");
  return rows;
}

// Fixes which of several bad cells is reported. Rows are filled in blocks; inside a block one
// field is filled for all rows before the next field starts. The first failure therefore depends
// on the block, then on the field order of the row type and last on the row, and not on the order
// of the headers.
TEST(Extract, FirstBadCellByBlockThenFieldThenRow) {
  const Strings greeks = {"ms_of_day", "vera", "bid"};  // header order differs from field order
  const Strings trade = {"ms_of_day", "price", "sequence", "delta"};
  struct OrderCase {
    TickKind kind;
    Strings headers;
    std::size_t rows;
    std::vector<std::pair<std::size_t, std::size_t>> bad;
    std::string error;
  };
  // The expectations fit blocks of 256 rows. With bad cells in vera at row 10 and bid at row 200,
  // both are in the first block and bid wins as the earlier field. Move the bid cell to row 280
  // and it falls in the second block, so vera at row 10 is reported. Rows 255 and 256 test the
  // border itself.
  const std::vector<OrderCase> cases = {
      {TickKind::GreeksAll,
       greeks,
       300,
       {{280, 2}, {10, 1}},
       "column `vera` (index 1, row 10): expected Price|Number, got Text"},
      {TickKind::GreeksAll,
       greeks,
       300,
       {{200, 2}, {10, 1}},
       "column `bid` (index 2, row 200): expected Price|Number, got Text"},
      {TickKind::TradeGreeksAll,
       trade,
       300,
       {{270, 0}, {10, 3}},
       "column `delta` (index 3, row 10): expected Price|Number, got Text"},
      {TickKind::TradeGreeksAll,
       trade,
       300,
       {{200, 0}, {10, 3}},
       "column `ms_of_day` (index 0, row 200): expected Number|Timestamp, got Text"},
      {TickKind::Trade,
       trade,
       300,
       {{3, 1}, {200, 2}},
       "column `sequence` (index 2, row 200): expected Number|Timestamp, got Text"},
      {TickKind::Trade,
       trade,
       300,
       {{3, 1}, {256, 2}},
       "column `price` (index 1, row 3): expected Price|Number, got Text"},
      {TickKind::Trade,
       trade,
       257,
       {{256, 1}},
       "column `price` (index 1, row 256): expected Price|Number, got Text"},
      {TickKind::Eod,
       {"created", "date", "open"},
       300,
       {{290, 2}},
       "column `open` (index 2, row 290): expected Price|Number, got Text"},
      {TickKind::GreeksAll,
       greeks,
       300,
       {{255, 1}, {256, 0}},
       "column `vera` (index 1, row 255): expected Price|Number, got Text"},
  };
  for (const auto& c : cases) {
    Rows rows = rows_with_bad_cells(c.rows, c.headers.size(), c.bad);
    // The filler value 1 is not a valid date and would fail in the first row, hiding the planted
    // bad cell in column 2.
    if (c.kind == TickKind::Eod) {
      for (auto& r : rows) r[1] = num(20240102);
    }
    EXPECT_EQ(error_text(extract(c.kind, make_table(c.headers, rows))), c.error);
  }
}

TEST(Extract, FillsEveryRowOfEveryBlock) {
  Rows rows;
  // Three full blocks and a partial one, so both the step from block to block and the shorter tail
  // are covered.
  const std::size_t n = 3 * FILL_BLOCK_ROWS + 17;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int32_t>(i);
    // Values derive from the row index, so a row written to the wrong place shows up. Row 3 gets
    // price(301, 8) = 3.01, size 6 and, being odd, a null exchange.
    rows.push_back({num(v), price(v * 100 + 1, 8), num(2 * v), v % 2 ? null() : num(v)});
  }
  auto result = extract<TradeTick>(make_table({"ms_of_day", "price", "size", "exchange"}, rows));
  ASSERT_TRUE(result) << result.error().display();
  const TickVec<TradeTick>& ticks = *result;
  ASSERT_EQ(ticks.size(), n);
  // Capacity equal to size shows that the rows were reserved exactly, with no growth while
  // filling.
  EXPECT_EQ(ticks.capacity(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int32_t>(i);
    ASSERT_EQ(ticks[i].ms_of_day, v);
    // Exact comparison of doubles: the result must equal a division by 100. Multiplying by 0.01
    // can round differently and would fail for some rows.
    ASSERT_EQ(ticks[i].price, (v * 100 + 1) / 100.0);
    ASSERT_EQ(ticks[i].size, 2 * v);
    // Row 0 has exchange 0 as a real value, which must stay distinct from the absent state of the
    // odd rows.
    ASSERT_EQ(ticks[i].exchange, v % 2 ? OptI32::absent() : OptI32::of(v));
  }
}

TEST(Extract, RowsAreWholeCacheLinesInOneAllocation) {
  // Checked at compile time, so a new field that pushes one of these rows past its size stops the
  // build.
  static_assert(sizeof(PriceTick) == 64);
  static_assert(sizeof(TradeTick) == 128 && sizeof(QuoteTick) == 128 && sizeof(OhlcTick) == 128 &&
                sizeof(IvTick) == 128);
  static_assert(sizeof(GreeksFirstOrderTick) == 128 && sizeof(GreeksSecondOrderTick) == 128 &&
                sizeof(GreeksThirdOrderTick) == 128 && sizeof(IndexPriceAtTimeTick) == 128 &&
                sizeof(TradeGreeksImpliedVolatilityTick) == 128);
  // Covers the kinds without an exact size above: a row may span several 64-byte lines but has to
  // fill them completely.
  for (const KindSpec& spec : kKindSpecs) {
    EXPECT_EQ(spec.row_size % 64, 0u) << spec.row_type;
  }
  auto result = extract<GreeksAllTick>(make_table({"ms_of_day"}, repeat(5, {num(1)})));
  ASSERT_TRUE(result);
  // The start is aligned to 64 bytes and the row size is a multiple of 64, so together these put
  // the start of each row on a line border.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(result->data()) % 64, 0u);
}

// Decodes one table through both forms of extract and expects equal rows, so the run-time choice
// of kind must end in the same decoding as the template.
TEST(Extract, RunTimeKindMatchesTheTypedExtractor) {
  static_assert(std::is_same_v<row_t<TickKind::Price>, PriceTick>);
  static_assert(std::is_same_v<row_t<TickKind::OptionContract>, OptionContract>);
  const DataTable t =
      make_table({"ms_of_day", "price", "date"}, {{num(1), price(5, 10), num(20240102)}});
  auto typed = extract<PriceTick>(t);
  auto any = extract(TickKind::Price, t);
  ASSERT_TRUE(typed && any);
  // The position of a row type in the variant has to equal the numeric value of its TickKind, so
  // reordering one without the other breaks this. The ASSERT also keeps std::get below from
  // throwing on a different alternative.
  ASSERT_EQ(any->index(), static_cast<std::size_t>(TickKind::Price));
  EXPECT_EQ(std::get<TickVec<PriceTick>>(*any), *typed);
  EXPECT_EQ((*typed)[0], (PriceTick{1, 5.0, 20240102}));
}

}  // namespace
}  // namespace velqor::decode
