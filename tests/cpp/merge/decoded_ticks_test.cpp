/*
 * Decodes whole tables with decode_ticks and checks the typed rows together with the column list
 * and symbols reported beside them. A list has one symbol, a text per row or neither, depending on
 * its root or symbol column. The remaining tests cover columns found through an alias, empty
 * tables, extraction errors and contract lists, whose rows hold their own symbol.
 */
#include "core/dravoq/decode/decoded_ticks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/merge/fixtures.hpp"

namespace velqor::decode {
namespace {

using namespace testing;  // NOLINT

TEST(DecodeTicks, SymbolOfACollectedTable) {
  const Strings h = {"ms_of_day", "price", "root"};
  // Fills the root cell only; a case that needs a row too short to reach it writes the two cells
  // out.
  const auto r = [](V root) { return std::vector<V>{num(1), num(2), std::move(root)}; };
  struct Case {
    std::string name;
    Strings headers;
    std::vector<std::vector<V>> rows;
    // Unset differs from the empty text: a root column without rows gives "", while rows that all
    // lack a text give nothing.
    std::optional<std::string> symbol;
    // Set only when rows differ, with "" for a row that has no text.
    std::optional<Strings> row_symbols;
  };
  const std::vector<Case> cases = {
      {"one text", h, {r(text("SPY")), r(text("SPY"))}, "SPY", {}},
      {"texts differ", h, {r(text("SPY")), r(text("QQQ"))}, {}, Strings{"SPY", "QQQ"}},
      {"some rows lack a text",
       h,
       {r(text("SPY")), r(null()), {num(1), num(2)}},
       {},
       Strings{"SPY", "", ""}},
      {"no row has a text", h, {r(null()), r(num(3))}, {}, {}},
      {"root column without rows", h, {}, "", {}},
      {"no root column", {"ms_of_day", "price"}, {{num(1), num(2)}}, {}, {}},
      {"symbol header", {"ms_of_day", "price", "symbol"}, {r(text("SPY"))}, "SPY", {}},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_ticks<PriceTick>(make_table(c.headers, c.rows));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->row_count(), c.rows.size()) << c.name;
    EXPECT_EQ(list_symbol(decoded->columns.symbols), c.symbol) << c.name;
    EXPECT_EQ(list_row_symbols(decoded->columns.symbols), c.row_symbols) << c.name;
  }
}

TEST(DecodeTicks, ColumnsByNameAliasAndContract) {
  // The table has no date column. The one timestamp cell gives both ms_of_day and date, so date is
  // listed although no header names it.
  const auto decoded = decode_ticks<GreeksSecondOrderTick>(
      make_table({"timestamp", "bid", "strike"}, {{ts(1704205800000), num(1), num(100)}}));
  ASSERT_TRUE(decoded) << failure(decoded);
  EXPECT_EQ(decoded->columns.columns, (Strings{"ms_of_day", "bid", "date", "strike"}));
  // 9.5 hours times 3600000 ms is 34200000, counted from midnight in Eastern time rather than UTC.
  EXPECT_EQ(decoded->rows.at(0).ms_of_day, 34200000);  // 09:30 Eastern
  EXPECT_EQ(decoded->rows.at(0).date, 20240102);
  EXPECT_EQ(decoded->rows.at(0).strike, 100.0);
}

TEST(DecodeTicks, EmptyTableAndExtractionFailure) {
  const auto empty = decode_ticks<TradeTick>(make_table({}, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->row_count(), 0u);
  EXPECT_EQ(empty->columns, columns::ColumnSet{});

  // Missing headers are an error only once there are rows to read; the table above, with neither,
  // decodes to an empty list.
  const auto failed = decode_ticks<TradeTick>(make_table({}, {{}, {}, {}}));
  EXPECT_EQ(failure(failed),
            "required column `ms_of_day` missing from 3-row DataTable; available headers: ");
  const auto bad_cell =
      decode_ticks<PriceTick>(make_table({"ms_of_day", "price"}, {{unset(), num(1)}}));
  EXPECT_EQ(failure(bad_cell),
            "column `ms_of_day` (index 0, row 0): expected Number|Timestamp, got Unset");
}

// Contract lists report their symbol as a column, never as the list's symbol.
TEST(DecodeTicks, OptionContractsKeepTheirOwnSymbol) {
  const auto decoded = decode_ticks<OptionContract>(
      make_table({"root", "strike"}, {{text("SPY"), num(400)}, {text("SPY"), num(410)}}));
  ASSERT_TRUE(decoded);
  // The column is listed as symbol although the header says root.
  EXPECT_EQ(decoded->columns.columns, (Strings{"symbol", "strike"}));
  EXPECT_EQ(decoded->columns.symbols, not_recorded());
  EXPECT_EQ(decoded->rows.at(1).symbol, "SPY");
}

}  // namespace
}  // namespace velqor::decode
