/*
 * Feeds hand-built bands to merge_band_tables and checks the one table that comes back. The tests
 * follow the merge's own questions: whether the bands' headers agree, in which order rows come
 * out, which symbol text the list or its rows carry, and which columns it shows. Rows are numbered
 * through ms_of_day, so an expected result is a short list of ids that shows where each row went.
 * Most tests are tables of cases run by one loop, and the last one builds its bands through
 * RowAccumulator, so accumulation and merge are checked together.
 */
#include "core/dravoq/shard/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/merge/fixtures.hpp"

namespace velqor::shard {
namespace {

using namespace decode::testing;  // NOLINT
using decode::BandTicks;
using decode::kRightPut;
using decode::OptionContract;
using decode::PriceTick;
using decode::SymbolColumn;
using decode::TradeTick;


using T = decode::testing::TradeRow;

// Reads the ids back in row order. It works for both a row buffer and a plain vector, since it
// needs no more than iteration and an ms_of_day field.
template <class Rows>
std::vector<std::int32_t> ids(const Rows& rows) {
  std::vector<std::int32_t> out;
  for (const auto& r : rows) out.push_back(r.ms_of_day);
  return out;
}

// Rows and headers are independent here: band({}) has no rows but still carries kTradeHeaders, so
// it is not the same as a band without headers. Tests that want the latter pass an empty list
// explicitly.
BandTicks<TradeTick> band(const std::vector<T>& rows, SymbolColumn s = not_recorded(),
                          Strings headers = kTradeHeaders) {
  return trade_band(rows, std::move(s), std::move(headers));
}

// The first band that has headers sets the schema, and later bands with headers must match it
// exactly, in names, order and letter case. The number in the message is the band's zero-based
// position with empty bands included: for {}, ref, {}, {two names} the failing band is 3, not 1.
TEST(MergeBandTables, HeaderAgreement) {
  const Strings ref = {"ms_of_day", "price", "date"};
  struct Case {
    std::string name;
    std::vector<Strings> headers;  // one band each; a band with headers holds one row
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"identical", {ref, ref, ref}, "ok"},
      {"an empty first band is exempt", {{}, ref, ref}, "ok"},
      {"empty bands between", {ref, {}, {}, ref}, "ok"},
      {"no headers at all", {{}, {}}, "ok"},
      {"band 2 reordered",
       {ref, ref, {"price", "date", "ms_of_day"}},
       "chunk 2 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[price,date,ms_of_day]"},
      {"index counts the empty bands",
       {{}, ref, {}, {"ms_of_day", "price"}},
       "chunk 3 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[ms_of_day,price]"},
      {"one more header",
       {ref, {"ms_of_day", "price", "date", "x"}},
       "chunk 1 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[ms_of_day,price,date,x]"},
      {"case differs",
       {ref, {"ms_of_day", "Price", "date"}},
       "chunk 1 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[ms_of_day,Price,date]"},
  };
  for (const auto& c : cases) {
    std::vector<BandTicks<PriceTick>> bands;
    std::size_t expected_rows = 0;
    for (const Strings& h : c.headers) {
      BandTicks<PriceTick> b;
      b.headers = h;
      // A band without headers gets no row, as an empty band would. For {ref, {}, {}, ref} the
      // merged table must therefore hold 2 rows.
      if (!h.empty()) {
        b.rows.push_back(PriceTick{});
        ++expected_rows;
      }
      bands.push_back(std::move(b));
    }
    const auto merged = merge_band_tables(std::move(bands));
    // failure() gives "ok" for a success and the message for a codec error, so one comparison
    // covers both outcomes and also catches an error of another kind.
    EXPECT_EQ(failure(merged), c.expected) << c.name;
    if (merged) {
      EXPECT_EQ(merged->row_count(), expected_rows) << c.name;
    }
  }
}

// Rows are grouped by expiration, then strike, then right, and rows of one contract keep band
// order and then their order within the band. In the A, B, A case strike 100 collects 1 and 3 from
// the first band and 5 from the second, before strike 105 gives 2 and 4: {1, 3, 5, 2, 4}.
TEST(MergeBandTables, OptionChainOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The sign of a NaN matters in a total order: a negative NaN sorts before minus infinity and a
  // positive one after plus infinity. copysign sets the sign bit explicitly rather than relying on
  // the one quiet_NaN happens to have.
  const double neg_nan = std::copysign(kNaN, -1.0);
  const double pos_nan = std::copysign(kNaN, 1.0);
  struct Case {
    std::string name;
    std::vector<std::vector<T>> bands;
    std::vector<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"two date bands of two contracts",
       {{{1, kJan, 100, C}, {2, kJan, 100, C}, {3, kJan, 105, C}, {4, kJan, 105, C}},
        {{5, kJan, 100, C}, {6, kJan, 100, C}, {7, kJan, 105, C}, {8, kJan, 105, C}}},
       {1, 2, 5, 6, 3, 4, 7, 8}},
      {"call bands before put bands",
       {{{1, kJan, 100, C}, {2, kJan, 105, C}},
        {{3, kJan, 100, C}, {4, kJan, 105, C}},
        {{5, kJan, 100, P}, {6, kJan, 105, P}},
        {{7, kJan, 100, P}, {8, kJan, 105, P}}},
       {1, 3, 5, 7, 2, 4, 6, 8}},
      {"expirations ascend across bands", {{{1, kFeb, 1, C}}, {{2, kJan, 1, C}}}, {2, 1}},
      {"expiration 0 last, after negative ones",
       {{{1, 0, 1, C}, {2, kJan, 1, C}, {3, -5, 1, C}}},
       {3, 2, 1}},
      {"strikes in total order, zero strikes last",
       {{{1, kJan, 0.0, C},
         {2, kJan, -0.0, C},
         {3, kJan, 5.0, C},
         {4, kJan, -5.0, C},
         {5, kJan, pos_nan, C},
         {6, kJan, neg_nan, C},
         {7, kJan, kInf, C},
         {8, kJan, -kInf, C}}},
       {6, 8, 4, 3, 7, 5, 2, 1}},
      {"rights: C, P, then anything else in band order",
       {{{1, kJan, 1, 0}, {2, kJan, 1, P}, {3, kJan, 1, C}, {4, kJan, 1, 'X'}, {5, kJan, 1, 0}}},
       {3, 2, 1, 4, 5}},
      {"runs A, B, A in one band",
       {{{1, kJan, 100, C}, {2, kJan, 105, C}, {3, kJan, 100, C}},
        {{4, kJan, 105, C}, {5, kJan, 100, C}}},
       {1, 3, 5, 2, 4}},
      {"stock rows keep band order", {{{3}, {1}}, {}, {{2}}}, {3, 1, 2}},
      {"expiration before strike before right",
       {{{1, kFeb, 1, C}, {2, kJan, 9, C}, {3, kJan, 1, P}, {4, kJan, 1, C}}},
       {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<BandTicks<TradeTick>> bands;
    std::vector<T> joined;
    std::size_t total = 0;
    for (const auto& b : c.bands) {
      bands.push_back(band(b));
      joined.insert(joined.end(), b.begin(), b.end());
      total += b.size();
    }
    const auto merged = merge_band_tables(std::move(bands));
    // This must be an ASSERT, since merged is dereferenced below and holds no table after a
    // failure.
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(ids(merged->rows), c.expected) << c.name;
    // Capacity equal to the row total shows that the merged buffer carries no spare room, which a
    // buffer grown row by row could leave behind.
    EXPECT_EQ(merged->rows.capacity(), total) << c.name;
    // The same order for the rows joined in band order by someone else (velqor.Cache's days).
    const auto rows = decode::testing::trade_rows(joined);
    std::vector<std::int32_t> ordered;
    // Each value is the position in the joined rows of the row that comes next, not the place a
    // row moves to. Indexing rows with it therefore yields the ids in output order.
    for (std::size_t from : contract_order<TradeTick>(rows)) {
      ordered.push_back(rows[from].ms_of_day);
    }
    EXPECT_EQ(ordered, c.expected) << c.name;
  }
}

// Bands large enough to be mappings whose pages the merge gives back while it copies: the
// result is still every row once, in contract order (or band order for a kind without
// contracts), whatever order each band's contracts come in.
TEST(MergeBandTables, LargeBandsGiveBackTheirRowsAsTheyAreCopied) {
  constexpr std::size_t kRows = 60'000;  // 7.3 MiB of trades per band
  // Pairs a row's id with its contract key, so the expected order can be worked out by an ordinary
  // sort, apart from the merge.
  struct Ref {
    ContractKey key;
    std::int32_t id;
  };
  std::vector<Ref> ref;
  std::vector<BandTicks<TradeTick>> bands;
  std::int32_t id = 0;
  for (int b = 0; b < 3; ++b) {
    std::vector<T> rows;
    for (std::size_t i = 0; i < kRows; ++i) {
      // Runs of up to 700 rows per strike; the first band's strikes ascend, the second's
      // descend, the third's cycle and alternate between two expirations.
      const auto run = static_cast<std::int32_t>(i / (1 + (i * 7) % 700));
      const double strike = b == 0 ? 100.0 + run : b == 1 ? 1000.0 - run : 100.0 + run % 50;
      const std::int32_t exp = b == 2 && run % 2 ? kFeb : kJan;
      rows.push_back({id, exp, strike, run % 3 ? C : P});
      // The key must be built from the same expiration, strike and right as the row above; if the
      // two expressions drift apart, the reference describes other contracts than the bands hold.
      ref.push_back({contract_key(exp, strike, run % 3 ? C : P), id});
      ++id;
    }
    bands.push_back(band(rows));
  }
  // The sort has to be stable. Ids ascend in band order before it, and rows with equal keys must
  // stay that way; std::sort could swap them and make the reference itself wrong.
  std::stable_sort(ref.begin(), ref.end(),
                   [](const Ref& a, const Ref& b) { return a.key < b.key; });
  const auto merged = merge_band_tables(std::move(bands));
  ASSERT_TRUE(merged);
  // Equal sizes are required before the loop, which indexes both sequences by the same i.
  ASSERT_EQ(merged->rows.size(), ref.size());
  EXPECT_EQ(merged->rows.capacity(), ref.size());
  for (std::size_t i = 0; i < ref.size(); ++i) {
    // ASSERT stops at the first wrong row, where EXPECT could report a failure for up to 180,000
    // of them.
    ASSERT_EQ(merged->rows[i].ms_of_day, ref[i].id) << i;
  }

  constexpr std::size_t kPrices = 120'000;  // 7.3 MiB of price rows per band
  std::vector<BandTicks<PriceTick>> price_bands(3);
  for (std::size_t b = 0; b < price_bands.size(); ++b) {
    price_bands[b].headers = {"ms_of_day", "price"};
    for (std::size_t i = 0; i < kPrices; ++i) {
      PriceTick r{};
      // Ids run on from band to band: the first row of band 1 gets 120,000. Merged row i must then
      // hold exactly i, so a lost, repeated or moved row shows at once.
      r.ms_of_day = static_cast<std::int32_t>(b * kPrices + i);
      price_bands[b].rows.push_back(r);
    }
  }
  const auto prices = merge_band_tables(std::move(price_bands));
  ASSERT_TRUE(prices);
  ASSERT_EQ(prices->rows.size(), 3 * kPrices);
  EXPECT_EQ(prices->rows.capacity(), 3 * kPrices);
  for (std::size_t i = 0; i < prices->rows.size(); ++i) {
    ASSERT_EQ(prices->rows[i].ms_of_day, static_cast<std::int32_t>(i)) << i;
  }
}

// The first band lists February before January, and QQQ comes after SPY. Sorting by expiration or
// by symbol would change that order, so the expected list passes only if rows are joined as they
// came.
TEST(MergeBandTables, KindsWithoutContractOrderKeepBandOrder) {
  const Strings h = {"root", "expiration", "strike", "right"};
  const auto contract = [](std::string root, std::int32_t exp, double strike) {
    OptionContract c{};
    c.symbol = std::move(root);
    c.expiration = exp;
    c.strike = strike;
    c.right = kRightPut;
    return c;
  };
  std::vector<BandTicks<OptionContract>> bands;
  bands.push_back({h, {contract("SPY", kFeb, 500), contract("SPY", kJan, 400)}, uniform("SPY")});
  bands.push_back({h, {contract("QQQ", kJan, 300)}, uniform("QQQ")});
  const auto merged = merge_band_tables(std::move(bands));
  ASSERT_TRUE(merged);
  std::vector<std::string> order;
  for (const auto& r : merged->rows) order.push_back(r.symbol + "/" + std::to_string(r.expiration));
  EXPECT_EQ(order, (Strings{"SPY/20240216", "SPY/20240119", "QQQ/20240119"}));
  // The contracts carry their own symbol, so the list has neither symbol field.
  EXPECT_EQ(merged->columns.columns, (Strings{"symbol", "expiration", "strike", "right"}));
  EXPECT_EQ(merged->columns.symbols, not_recorded());
}

// The symbol is decided from the bands that have rows. One text shared by all of them stays a
// single symbol for the list; differing texts, or a text beside rows without one, become one entry
// per merged row.
TEST(MergeBandTables, SymbolDecision) {
  const std::vector<T> ab = {{1, kJan, 100, C}, {2, kJan, 105, C}};
  const std::vector<T> ab2 = {{3, kJan, 100, C}, {4, kJan, 105, C}};
  struct Case {
    std::string name;
    std::vector<BandTicks<TradeTick>> bands;
    // Both fields unset means that the list has no symbol text. The two helpers that fill them
    // read NotRecorded and a Uniform without a text alike, so these cases do not tell those two
    // states apart.
    std::optional<std::string> symbol;
    std::optional<Strings> row_symbols;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one text", {band(ab, uniform("AAPL")), band(ab2, uniform("AAPL"))}, "AAPL", {}});
  // The rows merge as 1, 3, 2, 4, because strike 100 of both bands precedes strike 105. The texts
  // must interleave the same way instead of staying in two blocks.
  cases.push_back({"two texts, in merged order",
                   {band(ab, uniform("AAPL")), band(ab2, uniform("MSFT"))},
                   {},
                   Strings{"AAPL", "MSFT", "AAPL", "MSFT"}});
  cases.push_back({"nothing recorded", {band(ab), band(ab2)}, {}, {}});
  cases.push_back(
      {"symbol-less in both ways", {band(ab, uniform(std::nullopt)), band(ab2)}, {}, {}});
  cases.push_back({"text after a symbol-less band",
                   {band({{1}}, uniform(std::nullopt)), band({{2}}, uniform("ABC"))},
                   {},
                   Strings{"", "ABC"}});
  cases.push_back({"symbol-less band after a text",
                   {band({{1}}, uniform("ABC")), band({{2}})},
                   {},
                   Strings{"ABC", ""}});
  // Row 2 has an entry of none and row 3 has no entry at all, since the list is one short. Both
  // count as rows without a symbol, while row 4 takes X from its own band.
  cases.push_back({"a per-row band, short list and none entries",
                   {band({{1}, {2}, {3}}, per_row({"X", std::nullopt})), band({{4}}, uniform("X"))},
                   {},
                   Strings{"X", "", "", "X"}});
  // Row 1 has the higher strike and moves to the end, giving 2, 3, 1. Its text B has to move with
  // it.
  cases.push_back({"per-row entries follow their rows",
                   {band({{1, kJan, 105, C}, {2, kJan, 100, C}}, per_row({"B", "A"})),
                    band({{3, kJan, 100, C}}, uniform("A"))},
                   {},
                   Strings{"A", "A", "B"}});
  // ZZZ belongs to a band with no rows, so it neither becomes the symbol nor forces per-row texts.
  cases.push_back({"bands without rows do not count",
                   {band({}, uniform("ZZZ")), band({{1}}, uniform("ABC")), band({})},
                   "ABC",
                   {}});
  cases.push_back({"all bands empty", {band({}), band({})}, "", {}});
  cases.push_back({"empty uniform text is a text",
                   {band({{1}}, uniform("")), band({{2}}, uniform(""))},
                   "",
                   {}});
  // Without a root header the recorded texts are left out, even though ABC and XYZ would otherwise
  // call for per-row symbols.
  cases.push_back({"no root column",
                   {band({{1}}, uniform("ABC"), {"ms_of_day", "price"}),
                    band({{2}}, uniform("XYZ"), {"ms_of_day", "price"})},
                   {},
                   {}});
  cases.push_back(
      {"no root column and no rows", {band({}, not_recorded(), {"ms_of_day"})}, {}, {}});
  // A header named symbol serves as well as root for showing the text.
  cases.push_back(
      {"symbol alias", {band({{1}}, uniform("ABC"), {"ms_of_day", "price", "symbol"})}, "ABC", {}});
  cases.push_back({"no bands", {}, {}, {}});
  // The loop variable is not const so that the bands can be moved out of it; each case is used up
  // by its one run.
  for (auto& c : cases) {
    const auto merged = merge_band_tables(std::move(c.bands));
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(list_symbol(merged->columns.symbols), c.symbol) << c.name;
    EXPECT_EQ(list_row_symbols(merged->columns.symbols), c.row_symbols) << c.name;
  }
}

TEST(MergeBandTables, ColumnsFromTheReferenceHeaders) {
  {
    std::vector<BandTicks<TradeTick>> bands;
    bands.push_back(band({}, not_recorded(), {}));
    // The band before this one has no headers, so these become the reference. The columns come out
    // in an order of their own rather than the header order, and x, which no trade column matches,
    // is dropped.
    bands.push_back(band({{1}}, not_recorded(), {"right", "ms_of_day", "price", "strike", "x"}));
    const auto merged = merge_band_tables(std::move(bands));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->columns.columns, (Strings{"ms_of_day", "price", "strike", "right"}));
  }
  {
    // Neither band has rows, so the headers alone must give the columns. They are shown under the
    // list's names: open becomes open_time, close becomes close_time, and type becomes status,
    // placed last.
    std::vector<BandTicks<decode::CalendarDay>> bands(2);
    bands[1].headers = {"date", "type", "open", "close"};
    const auto merged = merge_band_tables(std::move(bands));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->columns.columns, (Strings{"date", "open_time", "close_time", "status"}));
    EXPECT_EQ(merged->row_count(), 0u);
  }
}

// Bands built chunk by chunk from tables, then merged: the symbols follow the reordered rows.
TEST(MergeBandTables, AccumulatedBandsOfTwoSymbols) {
  const Strings h = {"ms_of_day", "price", "root", "expiration", "strike", "right"};
  // Builds one row's cells in the order of h, which the two must share. Price and expiration are
  // the same in each row, so strike and right alone decide the contract order.
  const auto r = [](std::int64_t id, const char* root, std::int64_t strike, const char* right) {
    return std::vector<V>{num(id), num(1), text(root), num(kJan), num(strike), text(right)};
  };
  // The nesting is band, chunk, row, cell. The first band arrives as two chunks of one and two
  // rows, the second as a single chunk of two.
  std::vector<std::vector<std::vector<std::vector<V>>>> chunks_per_band = {
      {{r(1, "AAPL", 105, "C")}, {r(2, "AAPL", 100, "C"), r(3, "AAPL", 100, "P")}},
      {{r(4, "MSFT", 100, "C"), r(5, "MSFT", 105, "C")}},
  };
  std::vector<BandTicks<TradeTick>> bands;
  for (const auto& chunks : chunks_per_band) {
    decode::RowAccumulator<TradeTick> acc;
    bool first = true;
    for (const auto& rows : chunks) {
      // The first chunk of each band brings the headers and later ones pass an empty list, so the
      // accumulator has to keep using those it already has.
      ASSERT_TRUE(accumulate_chunk(acc, make_table(first ? h : Strings{}, rows)));
      first = false;
    }
    // finish() is called on an rvalue and ends the accumulator's use, which is why each band
    // starts with a new one.
    bands.push_back(std::move(acc).finish());
  }
  const auto merged = merge_band_tables(std::move(bands));
  ASSERT_TRUE(merged);
  // Strike 100 calls come first (2, 4), then the strike 100 put (3), then the strike 105 calls (1,
  // 5). The symbols checked next are the roots of those rows in that order.
  EXPECT_EQ(ids(merged->rows), (std::vector<std::int32_t>{2, 4, 3, 1, 5}));
  EXPECT_EQ(merged->columns.symbols, per_row({"AAPL", "MSFT", "AAPL", "AAPL", "MSFT"}));
  // root is among the headers but not among the columns, because its text is carried by the
  // symbols instead.
  EXPECT_EQ(merged->columns.columns,
            (Strings{"ms_of_day", "price", "expiration", "strike", "right"}));
}

}  // namespace
}  // namespace velqor::shard
