/*
 * Feeds small tables to a RowAccumulator one chunk at a time and checks what it holds afterwards:
 * rows in stream order, the reference headers, the chunk count and the symbol record. The first
 * header list that is not empty becomes the reference; later chunks must repeat it exactly or
 * bring none. The AccumulateChunk tests look at the state after each sequence, including sequences
 * that fail part way. The AccumulateResponse tests use Response scope, where an extraction failure
 * waits for finish_response, and compare the result with decoding all the rows as one table.
 */
#include "core/dravoq/decode/accumulate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dravoq/decode/decoded_ticks.hpp"
#include "tests/cpp/merge/fixtures.hpp"

namespace velqor::decode {
namespace {

using namespace testing;  // NOLINT

// One chunk as a test writes it. Empty headers mean a chunk that brings none and is read under the
// reference already set.
struct Chunk {
  Strings headers;
  std::vector<std::vector<V>> rows;
};

// The root is the third column, so the third cell given to row() and rows() is the one the symbol
// record looks at.
const Strings kPriceRoot = {"ms_of_day", "price", "root"};

// A price row whose ms_of_day is its id, with the given cell in the third column.
std::vector<V> row(std::int64_t id, V third) { return {num(id), num(1), std::move(third)}; }
// Two cells only, so under kPriceRoot the row ends before its root column.
std::vector<V> short_row(std::int64_t id) { return {num(id), num(1)}; }
// Ids run on from `first`: rows(2, 3, v) gives ids 2, 3 and 4. Cases number their rows across
// chunks, so a lost, doubled or misplaced row shows up in ids().
std::vector<std::vector<V>> rows(std::int64_t first, std::size_t n, const V& third) {
  std::vector<std::vector<V>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(row(first + std::int64_t(i), third));
  return out;
}

// Feeds the chunks in order; stops at the first failure.
Status feed(RowAccumulator<PriceTick>& acc, const std::vector<Chunk>& chunks) {
  for (const Chunk& c : chunks) {
    if (auto s = accumulate_chunk(acc, make_table(c.headers, c.rows)); !s) return s;
  }
  return {};
}

// Reads back the ids that row() stored in ms_of_day, in the order the rows are held.
std::vector<std::int32_t> ids(const TickVec<PriceTick>& rows) {
  std::vector<std::int32_t> out;
  for (const auto& r : rows) out.push_back(r.ms_of_day);
  return out;
}

// The record stays one value while all rows agree and becomes a list with an entry per row at the
// first that differs. Rows already held must then be filled in: two rows of ABC followed by one of
// XYZ give ABC, ABC, XYZ. A row without a text counts as a value of its own, distinct from the
// empty text.
TEST(AccumulateChunk, SymbolRecordTransitions) {
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    SymbolColumn expected;
  };
  const std::vector<Case> cases = {
      {"one symbol across chunks",
       {{kPriceRoot, rows(0, 2, text("ABC"))}, {{}, rows(2, 3, text("ABC"))}},
       uniform("ABC")},
      {"second chunk brings another symbol",
       {{kPriceRoot, rows(0, 2, text("ABC"))}, {kPriceRoot, rows(2, 1, text("XYZ"))}},
       per_row({"ABC", "ABC", "XYZ"})},
      {"first chunk already mixed",
       {{kPriceRoot, {row(0, text("ABC")), row(1, text("ABC")), row(2, text("XYZ"))}}},
       per_row({"ABC", "ABC", "XYZ"})},
      {"per-row list keeps growing",
       {{kPriceRoot, {row(0, text("A")), row(1, text("B"))}}, {{}, rows(2, 2, text("A"))}},
       per_row({"A", "B", "A", "A"})},
      {"numbers and nulls are no symbol",
       {{kPriceRoot, {row(0, num(7)), row(1, null())}}},
       uniform(std::nullopt)},
      {"a text after symbol-less rows",
       {{kPriceRoot, {row(0, num(7)), row(1, null())}}, {{}, rows(2, 1, text("ABC"))}},
       per_row({std::nullopt, std::nullopt, "ABC"})},
      {"symbol-less rows after a text",
       {{kPriceRoot, rows(0, 1, text("ABC"))}, {{}, rows(1, 2, null())}},
       per_row({"ABC", std::nullopt, std::nullopt})},
      {"a short row has no symbol",
       {{kPriceRoot, {row(0, text("ABC")), short_row(1)}}},
       per_row({"ABC", std::nullopt})},
      {"the empty text is a symbol",
       {{kPriceRoot, {row(0, text("")), row(1, text("ABC"))}}},
       per_row({"", "ABC"})},
      {"all empty texts",
       {{kPriceRoot, rows(0, 2, text(""))}, {{}, rows(2, 1, text(""))}},
       uniform("")},
      {"empty text is not the same as no text",
       {{kPriceRoot, rows(0, 1, null())}, {{}, rows(1, 1, text(""))}},
       per_row({std::nullopt, ""})},
      {"symbol alias",
       {{{"ms_of_day", "price", "symbol"}, rows(0, 2, text("ABC"))}},
       uniform("ABC")},
      {"no symbol column",
       {{{"ms_of_day", "price", "name"}, rows(0, 2, text("ABC"))}},
       not_recorded()},
      {"chunk without rows leaves the record",
       {{kPriceRoot, rows(0, 1, text("ABC"))}, {kPriceRoot, {}}},
       uniform("ABC")},
      {"no rows at all", {{kPriceRoot, {}}, {{}, {}}}, not_recorded()},
      {"reference set by the second chunk",
       {{{}, {}}, {kPriceRoot, rows(0, 2, text("ABC"))}},
       uniform("ABC")},
  };
  for (const auto& c : cases) {
    // A fresh accumulator for each case, since the reference headers and the symbol record last
    // for its whole life.
    RowAccumulator<PriceTick> acc;
    ASSERT_TRUE(feed(acc, c.chunks)) << c.name;
    EXPECT_EQ(describe(acc.symbols()), describe(c.expected)) << c.name;
    // Once there is a list, it must have exactly one entry per held row, because an entry belongs
    // to a row by position alone.
    if (const auto* p = std::get_if<SymbolColumn::PerRow>(&acc.symbols().v)) {
      EXPECT_EQ(p->symbols.size(), acc.row_count()) << c.name;
    }
  }
}

// Each case names the state expected after the last accepted chunk or after the failure, so it
// also fixes what a failing chunk may leave behind.
TEST(AccumulateChunk, HeaderReferenceAndDrift) {
  const Strings ref = {"ms_of_day", "price", "date"};
  // Three cells that match `ref`. In the drift cases the header list is compared first, so it does
  // not matter that these cells no longer fit it.
  const auto r = [](std::int64_t id) { return std::vector<V>{num(id), num(1), num(20240102)}; };
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::string error;              // "ok" when every chunk is accepted
    std::vector<std::int32_t> ids;  // rows held when accepted, or before the failing chunk
    // A chunk refused for drift is not counted, so the count equals the index in its message:
    // drift in chunk 1 leaves 1. A chunk that fails on a cell or a missing column is counted: a
    // bad cell in the second chunk leaves 2. Chunks without rows or headers count too.
    std::uint64_t chunk_count;
    // The reference list, which a drifting chunk must not replace; it stays empty until some chunk
    // brings headers.
    Strings headers;
  };
  const std::vector<Case> cases = {
      {"later chunks without headers",
       {{ref, {r(1), r(2)}}, {{}, {r(3)}}, {{}, {r(4)}}},
       "ok",
       {1, 2, 3, 4},
       3,
       ref},
      {"same headers again", {{ref, {r(1)}}, {ref, {r(2)}}}, "ok", {1, 2}, 2, ref},
      {"reordered headers",
       {{ref, {r(1)}}, {{"price", "ms_of_day", "date"}, {r(2)}}},
       "chunk 1 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[price,ms_of_day,date]",
       {1},
       1,
       ref},
      {"shortened headers",
       {{ref, {r(1)}}, {{"ms_of_day", "price"}, {r(2)}}},
       "chunk 1 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[ms_of_day,price]",
       {1},
       1,
       ref},
      {"drift counted after headerless and empty chunks",
       {{ref, {r(1)}}, {{}, {r(2)}}, {ref, {}}, {{"ms_of_day", "price", "Date"}, {r(3)}}},
       "chunk 3 headers drifted from first-chunk schema; first: [ms_of_day,price,date]; chunk: "
       "[ms_of_day,price,Date]",
       {1, 2},
       3,
       ref},
      {"headers without rows are counted", {{ref, {}}, {ref, {}}}, "ok", {}, 2, ref},
      {"first chunk empty, second sets the reference",
       {{{}, {}}, {ref, {r(1)}}, {{}, {r(2)}}},
       "ok",
       {1, 2},
       3,
       ref},
      {"no chunks", {}, "ok", {}, 0, {}},
      {"rows before any headers",
       {{{}, {r(1), r(2), r(3)}}},
       "required column `ms_of_day` missing from 3-row DataTable; available headers: ",
       {},
       1,
       {}},
      {"a bad cell fails the chunk",
       {{ref, {r(1)}}, {{}, {{text("x"), num(1), num(20240102)}}}},
       "column `ms_of_day` (index 0, row 0): expected Number|Timestamp, got Text",
       {1},
       2,
       ref},
  };
  for (const auto& c : cases) {
    RowAccumulator<PriceTick> acc;
    // A failure does not end the case: the checks below apply to the accumulator as the failing
    // chunk left it.
    const auto s = feed(acc, c.chunks);
    EXPECT_EQ(failure(s), c.error) << c.name;
    EXPECT_EQ(ids(acc.rows()), c.ids) << c.name;
    EXPECT_EQ(acc.chunk_count(), c.chunk_count) << c.name;
    EXPECT_EQ(acc.headers(), c.headers) << c.name;
  }
}

TEST(AccumulateChunk, DriftLeavesTheAccumulatorAsItWas) {
  RowAccumulator<PriceTick> acc;
  ASSERT_TRUE(feed(acc, {{kPriceRoot, rows(0, 2, text("ABC"))}}));
  // This row is well formed under its own headers, so drift is the only reason to refuse it. Id 9
  // must not appear among the rows, nor may the missing root column turn the symbol record into a
  // list.
  const auto s = accumulate_chunk(acc, make_table({"ms_of_day", "price"}, {{num(9), num(1)}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(acc.chunk_count(), 1u);
  EXPECT_EQ(ids(acc.rows()), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(describe(acc.symbols()), describe(uniform("ABC")));
}

// The lookup depends on headers alone: a chunk with neither headers nor rows leaves the column
// unknown, and a header list without rows is enough to set it.
TEST(AccumulateChunk, RootColumnLookedUpWhenTheReferenceIsSet) {
  RowAccumulator<PriceTick> acc;
  EXPECT_EQ(acc.root_column(), std::nullopt);
  ASSERT_TRUE(feed(acc, {{{}, {}}}));
  EXPECT_EQ(acc.root_column(), std::nullopt);
  ASSERT_TRUE(feed(acc, {{{"root", "ms_of_day", "price"}, {}}}));
  // Index 0 is a real position and must not be confused with having no root column.
  EXPECT_EQ(acc.root_column(), 0u);
}

TEST(AccumulateChunk, FinishHandsBackHeadersRowsAndSymbols) {
  RowAccumulator<PriceTick> acc;
  // Far fewer than the 203 rows that follow, so the rows have to grow past the reservation with
  // order and contents kept.
  acc.reserve(64);
  ASSERT_TRUE(feed(acc, {{kPriceRoot, rows(0, 3, text("ABC"))}, {{}, rows(3, 200, text("ABC"))}}));
  // finish() takes the accumulator as an rvalue; from here on only the band is used.
  BandTicks<PriceTick> band = std::move(acc).finish();
  EXPECT_EQ(band.headers, kPriceRoot);
  EXPECT_EQ(band.row_count(), 203u);
  // Ids 0 to 202 must sit at their own index, across the boundary between the chunks at row 3 as
  // well.
  for (std::size_t i = 0; i < band.rows.size(); ++i) {
    ASSERT_EQ(band.rows[i].ms_of_day, std::int32_t(i));
  }
  EXPECT_EQ(describe(band.symbols), describe(uniform("ABC")));
}

// Contract lists keep a symbol record like every other kind, though each row has its root.
TEST(AccumulateChunk, OptionContractsRecordSymbolsToo) {
  RowAccumulator<OptionContract> acc;
  const Strings h = {"root", "expiration", "strike", "right"};
  ASSERT_TRUE(
      accumulate_chunk(acc, make_table(h, {{text("SPY"), num(20240119), num(400), text("C")},
                                           {text("QQQ"), num(20240119), num(300), text("P")}})));
  EXPECT_EQ(describe(acc.symbols()), describe(per_row({"SPY", "QQQ"})));
  ASSERT_EQ(acc.row_count(), 2u);
  // The root cell also fills the row's own symbol field, and the text "P" is stored as kRightPut.
  EXPECT_EQ(acc.rows()[1].symbol, "QQQ");
  EXPECT_EQ(acc.rows()[1].right, kRightPut);
}

// A whole response read chunk by chunk (Response scope, then its typed list in stream order)
// against the same chunks joined into one table and decoded at once: the rows, columns and symbol,
// or the error text, must be the same.
std::string describe_decoded(const Result<DecodedTicks<PriceTick>>& r) {
  // Errors and lists become one text, so a single comparison covers both outcomes and a mismatch
  // can be read directly.
  if (!r) return "error: " + r.error().display();
  std::string out = "ids";
  for (auto id : ids(r->rows)) out += " " + std::to_string(id);
  out += "; columns";
  for (const auto& c : r->columns.columns) out += " " + c;
  // An empty symbol prints as symbol "" while a list without one prints nothing, which keeps a
  // root column without rows apart from rows that have no symbol.
  if (const auto s = list_symbol(r->columns.symbols)) out += "; symbol \"" + *s + "\"";
  if (const auto list = list_row_symbols(r->columns.symbols)) {
    out += "; row symbols";
    for (const auto& t : *list) out += " \"" + t + "\"";
  }
  return out;
}

// Header drift comes back from feed() at once; a bad cell or a missing column comes back from
// finish_response. Either way the first error is the result.
Result<DecodedTicks<PriceTick>> read_response(const std::vector<Chunk>& chunks) {
  RowAccumulator<PriceTick> acc(StreamScope::Response);
  if (auto s = feed(acc, chunks); !s) return std::unexpected(std::move(s).error());
  auto band = finish_response(std::move(acc));
  if (!band) return std::unexpected(std::move(band).error());
  return stream_ticks(std::move(*band));
}

// The chunks as one table: the first headers, every row in order.
Result<DecodedTicks<PriceTick>> read_joined(const std::vector<Chunk>& chunks) {
  Strings headers;
  std::vector<std::vector<V>> all;
  for (const Chunk& c : chunks) {
    // The first list that is not empty wins, as it does in the accumulator. Later lists are not
    // compared, so a response with header drift has no counterpart here and is tested separately.
    if (headers.empty()) headers = c.headers;
    all.insert(all.end(), c.rows.begin(), c.rows.end());
  }
  return decode_ticks<PriceTick>(make_table(headers, all));
}

// Cutting a response into chunks must not show in the result, and that includes which of several
// bad cells is reported and its row number.
TEST(AccumulateResponse, ReadsAsTheJoinedTable) {
  const Strings plain = {"ms_of_day", "price"};
  const Strings no_price = {"ms_of_day", "root"};
  // n rows from `first` whose cell `bad_column` is a text at the given response rows.
  const auto rows_with_bad = [](std::int64_t first, std::size_t n,
                                std::vector<std::pair<std::int64_t, int>> bad) {
    // Every row gets a third cell, even for cases that use the two-column `plain` headers, where
    // no header covers it.
    auto out = rows(first, n, text("ABC"));
    // Bad rows are given by their number in the whole response, so `first` is taken off to index
    // this chunk: row 257 in a chunk starting at 250 is out[7]. A row outside the chunk would
    // index out of range.
    for (auto [row, column] : bad) out[std::size_t(row - first)][std::size_t(column)] = text("x");
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::string expected;  // a fragment of the outcome, so each case says what it is about
  };
  // In the block cases rows are checked 256 at a time, and within a block the lower column is
  // reported first. With bad cells at rows 255, 260 and 262, row 255 is the last of block 0..255
  // and wins, although row 262 is bad in an earlier column.
  const std::vector<Case> cases = {
      {"several chunks, one symbol",
       {{kPriceRoot, rows(0, 2, text("ABC"))},
        {{}, rows(2, 2, text("ABC"))},
        {kPriceRoot, rows(4, 1, text("ABC"))}},
       "ids 0 1 2 3 4; columns ms_of_day price; symbol \"ABC\""},
      {"leading chunks wait for the headers",
       {{{}, rows(0, 2, text("A"))},
        {{}, {}},
        {kPriceRoot, rows(2, 1, text("B"))},
        {{}, rows(3, 1, null())}},
       "ids 0 1 2 3; columns ms_of_day price; row symbols \"A\" \"A\" \"B\" \"\""},
      {"symbol-less rows only",
       {{kPriceRoot, rows(0, 2, null())}, {{}, rows(2, 1, num(4))}},
       "ids 0 1 2; columns ms_of_day price"},
      {"root column without rows",
       {{kPriceRoot, {}}, {{}, {}}},
       "ids; columns ms_of_day price; "
       "symbol \"\""},
      {"no chunks", {}, "ids; columns"},
      {"headers never arrive",
       {{{}, rows(0, 3, text("A"))}, {{}, rows(3, 4, text("A"))}},
       "required column `ms_of_day` missing from 7-row DataTable"},
      {"a required column is missing: the rows of the whole response are counted",
       {{no_price, {}},
        {{}, {{num(1), text("A")}, {num(2), text("A")}}},
        {no_price, {{num(3), text("A")}}}},
       "required column `price` missing from 3-row DataTable"},
      {"a bad cell is reported at its row in the response",
       {{plain, rows(0, 100, num(0))},
        {{}, rows(100, 150, num(0))},
        {{}, rows_with_bad(250, 10, {{257, 1}})}},
       "column `price` (index 1, row 257)"},
      // Rows 256..511 are one fill block of the joined table: its earliest bad field wins, though
      // the chunk holding row 260 alone would report the price.
      {"a fill block across two chunks",
       {{plain, rows_with_bad(0, 300, {{260, 1}})}, {{}, rows_with_bad(300, 300, {{301, 0}})}},
       "column `ms_of_day` (index 0, row 301)"},
      {"a fill block across several small chunks",
       {{plain, rows(0, 250, num(0))},
        {{}, rows_with_bad(250, 10, {{255, 1}})},
        {{}, rows_with_bad(260, 1, {{260, 1}})},
        {{}, rows_with_bad(261, 5, {{262, 0}})},
        {{}, rows(266, 300, num(0))}},
       "column `price` (index 1, row 255)"},
      {"the block after the failing chunk's last is not consulted",
       {{plain, rows_with_bad(0, 256, {{255, 1}})}, {{}, rows_with_bad(256, 10, {{256, 0}})}},
       "column `price` (index 1, row 255)"},
  };
  for (const auto& c : cases) {
    const std::string got = describe_decoded(read_response(c.chunks));
    EXPECT_EQ(got, describe_decoded(read_joined(c.chunks))) << c.name;
    // Agreement alone would also hold if both readings were wrong in the same way; the fragment
    // ties each case to its intended outcome.
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
  }
}

TEST(AccumulateResponse, StreamFailuresComeBeforeAnExtractionFailure) {
  const Strings ref = {"ms_of_day", "price"};
  RowAccumulator<PriceTick> acc(StreamScope::Response);
  // A leading chunk without headers counts in the chunk index of a drift.
  ASSERT_TRUE(accumulate_chunk(acc, make_table({}, {{num(1), num(1)}})));
  // Accepted despite the text in ms_of_day: Response scope keeps the extraction failure for the
  // finish, while the default scope above fails such a chunk at once.
  ASSERT_TRUE(accumulate_chunk(acc, make_table(ref, {{text("x"), num(1)}})));
  EXPECT_EQ(acc.row_count(), 0u);  // the rows of a failed response are no longer kept
  // Headers are still checked while that failure is pending, and the drift is returned right away.
  // Its index is 2 because both earlier chunks were counted.
  const auto drift = accumulate_chunk(acc, make_table({"price"}, {{num(1)}}));
  EXPECT_EQ(failure(drift),
            "chunk 2 headers drifted from first-chunk schema; first: [ms_of_day,price]; chunk: "
            "[price]");
}

}  // namespace
}  // namespace velqor::decode
