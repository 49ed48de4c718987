/*
 * Builds record batches from vectors of tick rows and inspects the resulting Arrow arrays down to
 * their buffers. A column set names the wanted columns and carries the list's symbols; the builder
 * turns rows and set into a batch or an error. The tests cover which columns appear and in what
 * order, when a value becomes null, and how text is encoded. Others watch the allocations through
 * a tally, to check buffer sizes, refusals that come before any buffer is made, and cleanup when
 * memory runs out. Tallies are opened after the inputs are built, so that what they record belongs
 * to the build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "alloc_tally.hpp"
#include "array_view.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/arrow/tick_columns.hpp"

namespace velqor::arrow {
namespace {

using decode::OptI32;
using testing::ColumnView;
using testing::Tally;

// Compared as a whole with the error message, so any change of wording in the builder fails the
// tests that use it.
constexpr std::string_view kMismatch =
    "Invalid argument error: all columns in a record batch must have the specified row count";

using Symbols = decode::SymbolColumn;

// Without the second argument the set carries default symbols, which add no symbol column to the
// batch.
columns::ColumnSet set_of(std::vector<std::string> names, Symbols symbols = {}) {
  return columns::ColumnSet{std::move(names), std::move(symbols)};
}
Symbols one_symbol(std::string s) { return {Symbols::Uniform{std::move(s)}}; }
// One entry for each row is expected; nullopt stands for a row without a symbol, which is not the
// same input as an empty string.
Symbols per_row(std::vector<std::optional<std::string>> s) {
  return {Symbols::PerRow{std::move(s)}};
}

std::vector<std::string> names_of(const RecordBatch& b) {
  std::vector<std::string> out;
  for (const Field& f : b.schema().fields) out.push_back(f.name);
  return out;
}

// The index is the position in the batch, not in the requested names. A leading symbol column
// shifts every other column by one, and nothing here checks the range.
ColumnView column(const RecordBatch& b, std::size_t i) {
  return ColumnView(*b.array().children[i]);
}

TEST(TickBatch, ColumnsFollowFieldOrderAndOnlyExactNamesCount) {
  std::vector<decode::TradeTick> rows(2);
  rows[0].ms_of_day = 34'200'000;
  rows[0].price = 1.5;
  rows[1].ms_of_day = 34'200'001;
  auto b = tick_record_batch(std::span<const decode::TradeTick>(rows),
                             set_of({"price", "Price", "price ", "symbol", "right", "lambda",
                                     "ms_of_day", "price", "condition"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(names_of(*b), (std::vector<std::string>{"ms_of_day", "condition", "price", "right"}));
  EXPECT_EQ(b->num_rows(), 2);
  // Index 0 is ms_of_day although it was asked for seventh, because the class's own field order
  // decides.
  EXPECT_EQ(column(*b, 0).i32(1), 34'200'001);
  EXPECT_EQ(column(*b, 2).f64(0), 1.5);
}

TEST(TickBatch, OptionalCodesAreNullOnlyWhereAbsent) {
  std::vector<decode::TradeQuoteTick> rows(3);
  rows[0].condition = OptI32::of(0);  // a present 0 stays 0
  rows[0].bid_exchange = OptI32::of(7);
  rows[1].condition = OptI32::absent();
  rows[1].bid_exchange = OptI32::of(9);
  // The flag alone decides presence, so the 123 must neither count as a value nor leak into the
  // buffer.
  rows[2].condition = {123, false};  // a stale value behind a clear flag
  rows[2].bid_exchange = OptI32::of(-4);
  auto b = tick_record_batch(std::span<const decode::TradeQuoteTick>(rows),
                             set_of({"condition", "bid_exchange"}));
  ASSERT_TRUE(b);
  const ArrowArray& cond = *b->array().children[0];
  const ArrowArray& bidx = *b->array().children[1];
  // Rows 1 and 2 are the nulls; the present 0 in row 0 is not counted.
  EXPECT_EQ(cond.null_count, 2);
  EXPECT_FALSE(column(*b, 0).is_null(0));
  EXPECT_EQ(column(*b, 0).i32(0), 0);
  EXPECT_TRUE(column(*b, 0).is_null(1));
  EXPECT_TRUE(column(*b, 0).is_null(2));
  EXPECT_EQ(column(*b, 0).i32(2), 0);  // nothing behind a null
  // A nullable column without a null carries no bitmap.
  EXPECT_EQ(bidx.null_count, 0);
  EXPECT_EQ(bidx.buffers[0], nullptr);
  EXPECT_EQ(column(*b, 1).i32(2), -4);
}

TEST(TickBatch, ContractTailIsNullWhereTheRowNamesNoContract) {
  struct Case {
    std::int32_t expiration;
    double strike;
    // Holds a code point as a plain integer, which allows values no character type would, such as
    // negative ones.
    std::int32_t right;
    bool expiration_null, strike_null;
    std::string_view right_text;  // "<null>" for a null
  };
  // Expiration 0 means no contract and makes both expiration and strike null, while right is null
  // only when it is 0 itself. A strike of 0.0 beside a real expiration stays a value. Right is
  // written as UTF-8: 0x20AC has the bits 0010 000010 101100, which gives the three bytes E2 82
  // AC. Surrogates, values above 0x10FFFF and negative ones become EF BF BD.
  const std::vector<Case> cases = {
      {20240119, 450.0, 'C', false, false, "C"},
      {0, 450.0, 'C', true, true, "C"},  // the strike beside no expiration is ignored
      {20240119, 0.0, 0, false, false, "<null>"},
      {0, 0.0, 'P', true, true, "P"},
      {20240119, 1.0, 0xE9, false, false, "\xC3\xA9"},
      {20240119, 1.0, 0x20AC, false, false, "\xE2\x82\xAC"},
      {20240119, 1.0, 0x1D11E, false, false, "\xF0\x9D\x84\x9E"},
      // No Unicode scalar value: the replacement character keeps the column valid UTF-8.
      {20240119, 1.0, 0xD800, false, false, "\xEF\xBF\xBD"},
      {20240119, 1.0, 0x110000, false, false, "\xEF\xBF\xBD"},
      {20240119, 1.0, -2, false, false, "\xEF\xBF\xBD"},
  };
  std::vector<decode::GreeksAllTick> rows(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows[i].expiration = cases[i].expiration;
    rows[i].strike = cases[i].strike;
    rows[i].right = cases[i].right;
  }
  // Each column of the tail follows its rule on its own: strike without expiration still reads
  // the row's expiration.
  for (const auto& names : {std::vector<std::string>{"expiration", "strike", "right"},
                            std::vector<std::string>{"right", "strike"}}) {
    auto b = tick_record_batch(std::span<const decode::GreeksAllTick>(rows), set_of(names));
    ASSERT_TRUE(b);
    const bool with_expiration = names.size() == 3;
    // Position of the strike column. With all three names the batch is expiration, strike, right,
    // so it is 1; with two it is strike, right, so it is 0, even though right was asked for first.
    // Right follows at s + 1 in both cases.
    const std::size_t s = with_expiration ? 1 : 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const Case& c = cases[i];
      if (with_expiration) {
        EXPECT_EQ(column(*b, 0).is_null(i), c.expiration_null);
        if (!c.expiration_null) {
          EXPECT_EQ(column(*b, 0).i32(i), c.expiration);
        }
      }
      EXPECT_EQ(column(*b, s).is_null(i), c.strike_null);
      if (!c.strike_null) {
        EXPECT_EQ(column(*b, s).f64(i), c.strike);
      }
      if (c.right_text == "<null>") {
        EXPECT_TRUE(column(*b, s + 1).is_null(i));
        // A null text takes up no bytes, so reading through the null still gives an empty string.
        EXPECT_EQ(column(*b, s + 1).str(i), "");
      } else {
        EXPECT_FALSE(column(*b, s + 1).is_null(i));
        EXPECT_EQ(column(*b, s + 1).str(i), c.right_text);
      }
    }
  }
}

TEST(TickBatch, ValuesAreCopiedBitForBit) {
  std::vector<decode::GreeksEodTick> rows(3);
  // A quiet NaN with a payload in its low bits. A conversion or arithmetic on the way could change
  // the payload, which a plain isnan check would miss.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beef});
  rows[0].volume = std::int64_t{1} << 40;
  rows[0].delta = -0.0;
  rows[1].volume = std::numeric_limits<std::int64_t>::min();
  rows[1].delta = nan;
  rows[2].count = -1;
  rows[2].delta = std::numeric_limits<double>::infinity();
  rows[2].underlying_ms_of_day = -5;
  auto b = tick_record_batch(std::span<const decode::GreeksEodTick>(rows),
                             set_of({"volume", "count", "delta", "underlying_ms_of_day"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(column(*b, 0).i64(0), std::int64_t{1} << 40);
  EXPECT_EQ(column(*b, 0).i64(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(column(*b, 1).i64(2), -1);
  // Compared as bits because -0.0 == 0.0 would hide a lost sign, and a NaN never equals itself.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(column(*b, 2).f64(0)), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(column(*b, 2).f64(1)), std::bit_cast<std::uint64_t>(nan));
  EXPECT_EQ(column(*b, 2).f64(2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(column(*b, 3).i32(2), -5);
  // None of these four columns is nullable, so none may carry a validity bitmap.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(b->array().children[c]->buffers[0], nullptr);
}

TEST(TickBatch, SymbolColumnLeadsFromPerRowSymbolsElseTheOneSymbol) {
  std::vector<decode::PriceTick> rows(3);
  struct Case {
    Symbols symbols;
    std::vector<std::string_view> expected;  // empty: no symbol column
  };
  // An empty symbol and no symbol differ: the empty text still makes a column of empty strings,
  // whereas nullopt and the default symbols make no column at all.
  const std::vector<Case> cases = {
      {one_symbol("SPY"), {"SPY", "SPY", "SPY"}},
      {per_row({"A", "", "CCC"}), {"A", "", "CCC"}},
      {per_row({"A", std::nullopt, "C"}), {"A", "", "C"}},  // a row without a symbol
      {one_symbol(""), {"", "", ""}},
      {Symbols{}, {}},
      {Symbols{Symbols::Uniform{std::nullopt}}, {}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    auto b =
        tick_record_batch(std::span<const decode::PriceTick>(rows), set_of({"price"}, c.symbols));
    ASSERT_TRUE(b);
    if (c.expected.empty()) {
      EXPECT_EQ(names_of(*b), std::vector<std::string>{"price"});
      continue;
    }
    ASSERT_EQ(names_of(*b), (std::vector<std::string>{"symbol", "price"}));
    // The column is required, so a row without a symbol has to come out as an empty text instead
    // of a null.
    EXPECT_FALSE(b->schema().fields[0].nullable);
    EXPECT_EQ(b->schema().fields[0].type, DataType::Utf8);
    EXPECT_EQ(b->array().children[0]->null_count, 0);
    EXPECT_EQ(b->array().children[0]->buffers[0], nullptr);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(column(*b, 0).str(i), c.expected[i]);
  }
}

TEST(TickBatch, PerRowSymbolsThatAreNotOnePerRowAreRefused) {
  std::vector<decode::TradeTick> rows(3);
  // With three rows, each of these counts is wrong. The 0 matters on its own: an empty per-row
  // list is a mismatch and not a way of saying that there are no symbols.
  for (std::size_t n : {0, 2, 4}) {
    SCOPED_TRACE(n);
    const columns::ColumnSet set =
        set_of({"price"}, per_row(std::vector<std::optional<std::string>>(n, "X")));
    Tally tally;
    auto b = tick_record_batch(std::span<const decode::TradeTick>(rows), set);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, BatchError::Kind::Invalid);
    EXPECT_EQ(b.error().message, kMismatch);
    // The count must be checked before any column buffer is allocated.
    EXPECT_TRUE(tally.aligned().empty());
  }
  // An empty list with one symbol too many.
  const std::vector<decode::TradeTick> none;
  // No rows and no requested columns, yet the stray symbol is still refused: the check does not
  // depend on there being anything to build.
  auto b = tick_record_batch(std::span<const decode::TradeTick>(none), set_of({}, per_row({"X"})));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, kMismatch);
}

TEST(TickBatch, KindsThatHoldTheirSymbolIgnoreTheListsSymbols) {
  std::vector<decode::OptionContract> rows(2);
  rows[0] = {"SPXW", 20240119, 4500.0, 'C'};
  rows[1] = {"AAPL", 0, 0.0, 0};
  // Per-row symbols of the wrong count would be refused for any other kind.
  const columns::ColumnSet set =
      set_of({"right", "symbol", "strike", "expiration"}, per_row({"X"}));
  auto b = tick_record_batch(std::span<const decode::OptionContract>(rows), set);
  ASSERT_TRUE(b);
  EXPECT_EQ(names_of(*b), (std::vector<std::string>{"symbol", "expiration", "strike", "right"}));
  EXPECT_EQ(b->schema(), *tick_arrow_schema("OptionContract"));
  EXPECT_EQ(column(*b, 0).str(0), "SPXW");
  EXPECT_EQ(column(*b, 0).str(1), "AAPL");
  // Plain fields: nothing is gated and NUL reads as the empty text.
  EXPECT_EQ(column(*b, 1).i32(1), 0);
  EXPECT_EQ(column(*b, 2).f64(0), 4500.0);
  EXPECT_EQ(column(*b, 3).str(0), "C");
  EXPECT_EQ(column(*b, 3).str(1), "");
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(b->array().children[c]->null_count, 0);
}

TEST(TickBatch, CalendarStatusIsItsName) {
  std::vector<decode::CalendarDay> rows(4);
  for (std::int32_t i = 0; i < 4; ++i) {
    rows[i].open_time = 34'200'000;
    // The status is made from the plain numbers 0 to 3, so this test pins both the numbering of
    // the enum and the text for each number.
    rows[i].status = static_cast<decode::CalendarStatus>(i);
  }
  auto b = tick_record_batch(std::span<const decode::CalendarDay>(rows),
                             set_of({"open_time", "close_time", "status"}));
  ASSERT_TRUE(b);
  // The date was not requested and is left out; asking for a subset does not bring in the
  // remaining columns.
  EXPECT_EQ(names_of(*b), (std::vector<std::string>{"open_time", "close_time", "status"}));
  const char* names[] = {"open", "early_close", "full_close", "weekend"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(column(*b, 2).str(i), names[i]);
  EXPECT_EQ(column(*b, 0).i32(3), 34'200'000);
}

TEST(TickBatch, EmptyListsAndListsWithoutColumns) {
  const std::vector<decode::TradeTick> none;
  auto empty = tick_record_batch(std::span<const decode::TradeTick>(none),
                                 set_of({"price", "right"}, one_symbol("")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(names_of(*empty), (std::vector<std::string>{"symbol", "price", "right"}));
  EXPECT_EQ(empty->num_rows(), 0);
  for (std::size_t c = 0; c < 3; ++c) {
    const ArrowArray& a = *empty->array().children[c];
    EXPECT_EQ(a.length, 0);
    // Even at length 0 the second buffer, which holds values or text offsets, must be a real
    // pointer.
    EXPECT_NE(a.buffers[1], nullptr);
  }
  // A text column has one offset more than it has rows, so zero rows still need a single offset,
  // and it must be 0.
  EXPECT_EQ(static_cast<const std::int32_t*>(empty->array().children[2]->buffers[1])[0], 0);

  std::vector<decode::TradeTick> rows(5);
  // No name matches and there is no symbol, so the batch has no columns. The row count must
  // survive in the struct array's length, as there is no child left to take it from.
  auto bare = tick_record_batch(std::span<const decode::TradeTick>(rows), set_of({"bogus"}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->schema().fields.empty());
  EXPECT_EQ(bare->array().n_children, 0);
  EXPECT_EQ(bare->array().length, 5);
}

// Every kind, all its columns, with and without the list's symbol: the schema is the kind's
// own, after a symbol column unless the kind holds its symbol.
TEST(TickBatch, EveryKindBuildsItsSchema) {
  // Takes a type tag so that one body serves every row type. A failed ASSERT returns from this
  // lambda only, so the remaining kinds are still checked.
  const auto check = [](auto tag) {
    using R = typename decltype(tag)::type;
    const decode::TickKind kind = decode::RowTraits<R>::kind;
    SCOPED_TRACE(decode::RowTraits<R>::row_type);
    std::vector<R> rows(3);
    auto set = columns::all_columns(kind);
    set.symbols = one_symbol("SPY");
    auto b = tick_record_batch(std::span<const R>(rows), set);
    ASSERT_TRUE(b);
    Schema expected = tick_schema(kind);
    // Option contracts hold their own symbol, so the list's symbol adds no second column for them.
    if (kind != decode::TickKind::OptionContract) {
      expected.fields.insert(expected.fields.begin(), Field{"symbol", DataType::Utf8, false});
    }
    EXPECT_EQ(b->schema(), expected);
    // Takes no column set: every column of the kind is built and no list symbol leads them.
    auto full = full_tick_record_batch(std::span<const R>(rows));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->schema(), tick_schema(kind));
    EXPECT_EQ(full->num_rows(), 3);
  };
  // Unfolds into one call for each index below kTickKindCount, taking the row type from the
  // alternative of AnyRows at that index. A new kind is thus covered without touching the test,
  // and a count beyond the alternatives does not compile.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(
         std::type_identity<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>{}),
     ...);
  }
  (std::make_index_sequence<decode::kTickKindCount>{});
}

// A zero-row-count default trade: the streamed trades' batch has every column and no symbol.
TEST(TickBatch, StreamedTradesHaveEveryColumn) {
  std::vector<decode::TradeTick> rows(1);
  rows[0].condition = OptI32::of(12);
  rows[0].exchange = OptI32::of(4);
  rows[0].strike = 12.5;
  auto b = full_tick_record_batch(std::span<const decode::TradeTick>(rows));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->schema(), *tick_arrow_schema("TradeTick"));
  ASSERT_EQ(b->array().n_children, 18);
  // Columns 2 to 5 are the extended conditions and 15 to 17 the contract tail. Strike, at 16, is
  // null in spite of its 12.5 because the row has no expiration.
  for (std::size_t c : {2, 3, 4, 5, 15, 16, 17}) EXPECT_TRUE(column(*b, c).is_null(0)) << c;
  EXPECT_EQ(column(*b, 6).i32(0), 12);
  EXPECT_EQ(column(*b, 8).i32(0), 4);
}

// Each column is its own buffers of exactly the size its layout needs, on 64-byte boundaries;
// a bitmap exists only where a null occurs.
TEST(TickBatch, BuffersAreSingleExactAndAligned) {
  std::vector<decode::TradeTick> rows(10);
  for (auto& r : rows) {
    r.condition = OptI32::of(1);
    r.exchange = OptI32::of(2);
    r.expiration = 20240119;
    r.right = 'C';
  }
  // A single absent code is enough to require a bitmap for condition, while exchange has none
  // absent and must get by without one.
  rows[3].condition = OptI32::absent();
  // This row's right takes three bytes where the other nine take one, so the text buffer must be
  // sized by encoded bytes and not by rows.
  rows[9].right = 0x20AC;
  const columns::ColumnSet set = set_of(
      {"ms_of_day", "condition", "exchange", "price", "expiration", "right"}, one_symbol("SPY"));
  Tally tally;
  auto b = tick_record_batch(std::span<const decode::TradeTick>(rows), set);
  ASSERT_TRUE(b);
  std::vector<std::size_t> sizes;
  for (const auto& a : tally.aligned()) {
    EXPECT_EQ(a.alignment, 64u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.address) % 64, 0u);
    sizes.push_back(a.size);
  }
  // Both lists are sorted because the order in which the buffers are allocated is not part of the
  // contract.
  std::sort(sizes.begin(), sizes.end());
  // symbol: 11 offsets, 30 bytes; ms_of_day 40; condition 40 and a 2-byte bitmap; exchange 40;
  // price 80; expiration 40; right: 11 offsets, 9 + 3 bytes.
  std::vector<std::size_t> expected = {44, 30, 40, 40, 2, 40, 80, 40, 44, 12};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sizes, expected);
  // The array's buffers are exactly those allocations.
  const auto allocated = tally.aligned();
  const auto is_allocation = [&](const void* p) {
    return std::any_of(allocated.begin(), allocated.end(),
                       [&](const auto& a) { return a.address == p; });
  };
  std::size_t seen = 0;
  for (std::int64_t c = 0; c < b->array().n_children; ++c) {
    const ArrowArray& a = *b->array().children[c];
    for (std::int64_t k = 0; k < a.n_buffers; ++k) {
      // A null pointer here is a bitmap that was not needed; it matches no allocation and is not
      // counted.
      if (a.buffers[k] == nullptr) continue;
      EXPECT_TRUE(is_allocation(a.buffers[k])) << c << '/' << k;
      ++seen;
    }
  }
  // Together with the lookup above this shows that no aligned allocation was made as scratch space
  // beside the buffers the array holds.
  EXPECT_EQ(seen, allocated.size());
  EXPECT_EQ(b->array().children[2]->null_count, 1);
  EXPECT_TRUE(column(*b, 2).is_null(3));
  // Bits past the last row are clear.
  EXPECT_EQ(static_cast<const std::uint8_t*>(b->array().children[2]->buffers[0])[1], 0x03);
  EXPECT_EQ(column(*b, 6).str(9), "\xE2\x82\xAC");
}

TEST(TickBatch, TextColumnsPastThirtyTwoBitOffsetsAreRefusedBeforeAllocating) {
  std::vector<decode::TradeTick> rows(2'100);
  // 2,100 rows times 1,048,576 bytes make 2,202,009,600 bytes of text, past what 32-bit signed
  // offsets can address. The tally is opened after this string, so its own allocation is not
  // recorded.
  const std::string symbol(std::size_t{1} << 20, 'S');
  Tally tally;
  auto b = tick_record_batch(std::span<const decode::TradeTick>(rows),
                             set_of({"price"}, one_symbol(symbol)));
  ASSERT_FALSE(b);
  EXPECT_TRUE(tally.aligned().empty());
  EXPECT_EQ(b.error().kind, BatchError::Kind::Invalid);
  EXPECT_EQ(b.error().message,
            "column \"symbol\" needs 2202009600 bytes of text, more than the 2147483647 an Arrow "
            "string column can hold; convert slices of the list instead");
  // The first byte past the limit is refused too; no row is read for a symbol alone.
  const RowsView many{nullptr, std::size_t{1} << 30, sizeof(decode::TradeTick)};
  auto past = tick_record_batch(decode::TickKind::Trade, many, set_of({}, one_symbol("ab")));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message.find("needs 2147483648 bytes"), std::string::npos);
  EXPECT_TRUE(tally.aligned().empty());
}

// Memory running out at any allocation of a build gives OutOfMemory and leaves nothing behind.
TEST(TickBatch, RunningOutOfMemoryAnywhereFreesEverything) {
  std::vector<decode::TradeQuoteTick> quotes(9);
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    // The nulls are spread so that expiration, right and bid_condition each need a bitmap, which
    // brings those allocations into the failure runs as well.
    quotes[i].expiration = i % 2 == 0 ? 0 : 20240119;
    quotes[i].right = i % 3 == 0 ? 0 : 'P';
    quotes[i].bid_condition = i % 4 == 0 ? OptI32::absent() : OptI32::of(3);
  }
  auto quote_set = columns::all_columns(decode::TickKind::TradeQuote);
  quote_set.symbols =
      per_row(std::vector<std::optional<std::string>>(quotes.size(), "a symbol longer than short"));
  std::vector<decode::OptionContract> contracts(
      3, decode::OptionContract{"a contract symbol past SSO", 20240119, 1.0, 'C'});
  const auto contract_set = columns::all_columns(decode::TickKind::OptionContract);

  // Both builds read inputs prepared beforehand and change nothing, so each run can be expected to
  // make the same allocations in the same order. The loop below relies on that.
  const auto build = [&](int which) {
    return which == 0
               ? tick_record_batch(std::span<const decode::TradeQuoteTick>(quotes), quote_set)
               : tick_record_batch(std::span<const decode::OptionContract>(contracts),
                                   contract_set);
  };
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    // A first run without failures counts the allocations, which tells how many points of failure
    // there are to try.
    std::int64_t needed = 0;
    {
      Tally tally;
      ASSERT_TRUE(build(which));
      needed = tally.made();
    }
    // Guards against a loop that tests nothing: with a count of 0 the loop below would pass
    // without a single run.
    ASSERT_GT(needed, 10);
    for (std::int64_t k = 1; k <= needed; ++k) {
      SCOPED_TRACE(k);
      {
        Tally tally;
        // Makes the k-th allocation fail. Going from 1 to the full count reaches every point, from
        // the first allocation to the last one before success.
        tally.fail_at(k);
        auto b = build(which);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().kind, BatchError::Kind::OutOfMemory);
      }
      // Checked after the inner block, once the failed result has been destroyed, so that anything
      // still counted as live was left behind by the build.
      EXPECT_EQ(Tally::live(), 0);
    }
  }
}

// A string list's table: one non-null text column under its own name, every text in order.
TEST(TextBatch, OneColumnOfTheTextsAndNothingLeftOnFailure) {
  // The texts cover an empty string, a two-byte character and one too long for the small string
  // buffer. Their lengths are 4, 0, 3 and 24, so with offsets starting at 0 they end at 4, 4, 7
  // and 31.
  const std::vector<std::string> values = {"AAPL", "", "S\xc3\xa9", "a text past the SSO size"};
  auto batch = text_record_batch("symbol", values);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->schema(), (Schema{{Field{"symbol", DataType::Utf8, false}}}));
  EXPECT_EQ(batch->num_rows(), 4);
  const ArrowArray& col = *batch->array().children[0];
  EXPECT_EQ(col.null_count, 0);
  EXPECT_EQ(col.buffers[0], nullptr);
  const auto* offsets = static_cast<const std::int32_t*>(col.buffers[1]);
  const auto* bytes = static_cast<const char*>(col.buffers[2]);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Text i lies between two neighbouring offsets, and there is no terminator to rely on. For the
    // empty text both offsets are equal.
    EXPECT_EQ(std::string(bytes + offsets[i], bytes + offsets[i + 1]), values[i]);
  }
  auto empty = text_record_batch("date", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_rows(), 0);
  // As with tick batches, an empty list keeps its one offset of 0.
  EXPECT_EQ(static_cast<const std::int32_t*>(empty->array().children[0]->buffers[1])[0], 0);

  std::int64_t needed = 0;
  {
    Tally tally;
    ASSERT_TRUE(text_record_batch("symbol", values));
    needed = tally.made();
  }
  // The same scheme as for tick batches: count the allocations of a good run, then fail each one
  // in turn and look for leftovers.
  for (std::int64_t k = 1; k <= needed; ++k) {
    {
      Tally tally;
      tally.fail_at(k);
      auto b = text_record_batch("symbol", values);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().kind, BatchError::Kind::OutOfMemory);
    }
    EXPECT_EQ(Tally::live(), 0);
  }
}

}  // namespace
}  // namespace velqor::arrow
