// The one-pass reader against the table path (read the table, then extract): the same rows, or
// the same error, for the layouts it reads itself and for those it hands over, one received
// chunk at a time as a band stream reads it.
#include <gtest/gtest.h>

#include <random>

#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/transport.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;

Bytes null_cell() { return vint(5, 0); }

// A trade row: ms_of_day, size, price, exchange (optional code), date, venue (unread).
Bytes trade(std::int64_t ms, std::int64_t size, std::int32_t px, Bytes exchange = num(4),
            Bytes date = num(20240102), Bytes venue = txt("SPY")) {
  return row({num(ms), num(size), price(px, 8), exchange, date, venue});
}
const Bytes kTradeHeaders = headers({"ms_of_day", "size", "price", "exchange", "date", "venue"});

using Rows = TickVec<TradeTick>;

// One chunk read as a band stream reads it: received (the one-pass reader where it applies), or
// read as a table first.
Result<Rows> read_chunk(ResponseData chunk, bool as_table) {
  RowAccumulator<TradeTick> acc(StreamScope::Band);
  Status ok;
  if (as_table) {
    auto table = decode_response_chunk(std::move(chunk), kRecordedChunkMaxMessageSize);
    if (!table) return std::unexpected(std::move(table.error()));
    ok = accumulate_chunk(acc, std::move(*table));
  } else {
    ok = accumulate_response_data(acc, std::move(chunk), kRecordedChunkMaxMessageSize);
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(acc).finish().rows;
}

struct Case {
  std::string name;
  Bytes payload;
  bool one_pass;  // read without the table path
  bool ok;
};

TEST(OnePass, SameRowsOrSameErrorAsTheTablePath) {
  const Bytes rows = trade(34200000, 100, 45012, num(4)) + trade(34200001, 0, -5, null_cell()) +
                     trade(57600000, 7, 1, num(65), txt("2024-01-03"), txt(""));
  const Bytes long_text = Bytes(200, 'x');
  const std::vector<Case> cases = {
      {"plain", kTradeHeaders + rows, true, true},
      {"no rows, no headers", "", true, true},
      {"headers only, required missing", headers({"size"}), true, true},
      {"extra cells past the headers",
       kTradeHeaders + row({num(1), num(2), price(3, 8), num(4), num(20240102), txt("A"), num(9)}),
       true, true},
      {"a header after the rows", kTradeHeaders + rows + headers({"x"}), false, true},
      {"a long text in an unread column",
       kTradeHeaders + trade(1, 2, 3, num(4), num(20240102), txt(long_text)), false, true},
      {"an unknown table field", kTradeHeaders + vint(9, 1) + rows, false, true},
      {"a required header missing", headers({"size", "price"}) + rows, false, false},
      {"a short row", kTradeHeaders + rows + row({num(1), num(2)}), false, false},
      {"a text where a number goes",
       kTradeHeaders + rows + trade(1, 2, 3, txt("4")) + trade(1, 2, 3, num(4), txt("bad")), false,
       false},
      {"a bad date before a bad size",  // column order decides within a block
       kTradeHeaders + trade(1, 2, 3, num(4), num(20241399)) + row({num(1), txt("2"), price(3, 8)}),
       false, false},
      {"a bad date after rows repeating a good one",
       kTradeHeaders + trade(1, 2, 3, num(4)) + trade(1, 2, 3, num(4)) +
           trade(1, 2, 3, num(4), num(20240230)) + trade(1, 2, 3, num(4)),
       false, false},
      {"a price type out of range", kTradeHeaders + row({num(1), num(2), price(3, 99)}), false,
       false},
      {"a conversion error before a wire error",
       kTradeHeaders + trade(1, 2, 3, txt("4")) + row({num(1), ld(1, "\xff")}), false, false},
      {"invalid UTF-8 in an unread column",
       kTradeHeaders + trade(1, 2, 3, num(4), num(20240102), txt("\xc3")), false, false},
      {"invalid UTF-8 in a header", headers({"ms_of_day", "\xff"}) + rows, false, false},
      {"a value past its row", kTradeHeaders + ld(2, ld(1, num(1)).substr(0, 2) + "\x01"), false,
       false},
  };
  for (const Case& c : cases) {
    for (const bool zstd : {false, true}) {
      SCOPED_TRACE(c.name + (zstd ? " (zstd)" : ""));
      const auto* p = reinterpret_cast<const std::uint8_t*>(c.payload.data());
      Rows one_pass;
      EXPECT_EQ(extract_payload<TradeTick>({p, c.payload.size()}, one_pass), c.one_pass);

      const auto want = read_chunk(chunk_of(c.payload, zstd), true);
      const auto got = read_chunk(chunk_of(c.payload, zstd), false);
      ASSERT_EQ(want.has_value(), c.ok) << (want ? "" : want.error().display());
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_TRUE(*got == *want);
        if (c.one_pass) {
          EXPECT_TRUE(one_pass == *want);
        }
      } else {
        EXPECT_EQ(got.error().display(), want.error().display());
        EXPECT_EQ(got.error().debug(), want.error().debug());
      }
    }
  }
}

// Random tables of every size around the reader's blocks: values of every varint length, every
// cell kind a column may hold, now and then a cell that fails, a row that is short, or a chunk
// without rows; the rows (or the error) are those of the table path.
TEST(OnePass, RandomTablesReadAsTheTablePathReadsThem) {
  std::mt19937_64 rng(16);
  const auto any_varint = [&] {
    const unsigned bits = static_cast<unsigned>(rng() % 64);
    return static_cast<std::int64_t>(rng() & ((2ULL << bits) - 1));
  };
  const auto cell = [&](int column, bool allow_bad) -> Bytes {
    const unsigned pick = static_cast<unsigned>(rng() % 100);
    if (allow_bad && pick == 0) return txt("bad");
    if (allow_bad && pick == 1) return price(1, 99);
    if (pick < 6) return null_cell();
    switch (column) {
      case 0:  // ms_of_day: Number or Timestamp
        return pick < 10 ? ld(4, vint(1, 1704205800000 + rng() % 86400000))
                         : num(static_cast<std::int64_t>(rng() % 86400000));
      case 1:  // size: any int32
        return num(static_cast<std::int32_t>(any_varint()));
      case 2:  // price: any value and type, or a Number
        return pick < 12 ? num(any_varint() % 100000)
                         : price(static_cast<std::int32_t>(any_varint()),
                                 static_cast<std::int32_t>(rng() % 20));
      case 3:  // exchange
        return num(static_cast<std::int64_t>(rng() % 300));
      case 4:  // date
        return pick < 10 ? txt("2024-01-03") : num(20240102 + static_cast<std::int64_t>(rng() % 27));
      default:  // venue (unread)
        return txt(Bytes(rng() % 4, 'A'));
    }
  };
  for (const std::size_t n : {0, 1, 2, 31, 32, 33, 63, 64, 65, 100, 257}) {
    for (int round = 0; round < 6; ++round) {
      const bool allow_bad = round >= 4;
      Bytes payload = kTradeHeaders;
      for (std::size_t r = 0; r < n; ++r) {
        Bytes body;
        const int cells = allow_bad && rng() % 200 == 0 ? 2 : 6 + static_cast<int>(rng() % 2);
        for (int c = 0; c < cells; ++c) body += ld(1, cell(c, allow_bad));
        payload += ld(2, body);
      }
      SCOPED_TRACE(::testing::Message() << n << " rows, round " << round);
      const auto want = read_chunk(chunk_of(payload, false), true);
      const auto got = read_chunk(chunk_of(payload, round % 2 == 1), false);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        ASSERT_EQ(got->size(), n);
        EXPECT_TRUE(*got == *want);
      } else {
        EXPECT_EQ(got.error().display(), want.error().display());
      }
      if (!allow_bad) {  // the layout the one-pass reader takes itself
        ASSERT_TRUE(want.has_value()) << want.error().display();
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
        Rows one_pass;
        EXPECT_TRUE(extract_payload<TradeTick>({p, payload.size()}, one_pass));
        EXPECT_TRUE(one_pass == *want);
      }
    }
  }
}

// Rows read in one pass follow the rows held; a payload the reader hands over leaves them as
// they were.
TEST(OnePass, AppendsToTheRowsHeldOrLeavesThemAlone) {
  const Bytes good = kTradeHeaders + trade(3, 1, 1) + trade(4, 1, 1);
  const Bytes handed_over = kTradeHeaders + trade(5, 1, 1) + vint(9, 1);
  Rows rows;
  for (const Bytes* b : {&good, &good, &handed_over}) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b->data());
    EXPECT_EQ(extract_payload<TradeTick>({p, b->size()}, rows), b != &handed_over);
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ms_of_day, 3);
  EXPECT_EQ(rows[3].ms_of_day, 4);
}

TEST(OnePass, UnpackingErrorsComeFirst) {
  ResponseData unknown = chunk_of(kTradeHeaders, false);
  unknown.compression_description = CompressionDescription{7, 0};
  ResponseData too_large = chunk_of(kTradeHeaders, true);
  too_large.original_size = -1;
  ResponseData corrupt = chunk_of(kTradeHeaders, true);
  corrupt.compressed_data.resize(corrupt.compressed_data.size() / 2);
  for (ResponseData* r : {&unknown, &too_large, &corrupt}) {
    ResponseData copy = *r;
    const auto want = decompress_payload(std::move(copy), kRecordedChunkMaxMessageSize);
    const auto got = read_chunk(std::move(*r), false);
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), want.error().display());
  }
}

}  // namespace
}  // namespace velqor::decode
