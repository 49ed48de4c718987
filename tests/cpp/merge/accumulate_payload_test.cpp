// Chunks handed to the accumulator as received messages (the one-pass reader where it applies)
// against the same chunks read as tables first: the same rows, headers, symbols and errors, for
// every stream scope, stored and zstd-compressed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/transport.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;  // NOLINT

// Cells stand in the order of the header lists below. Size and the last cell are parameters, so a
// case can put a text where a number belongs or change the symbol.
Bytes trade(std::int64_t ms, Bytes size = num(100), Bytes root = txt("SPY")) {
  return row({num(ms), std::move(size), price(45012, 8), num(4), num(20240102), std::move(root)});
}
const Bytes kWithRoot = headers({"ms_of_day", "size", "price", "exchange", "date", "root"});
// As wide as kWithRoot, so the same rows fit under either list; only the name of the last column
// differs.
const Bytes kNoRoot = headers({"ms_of_day", "size", "price", "exchange", "date", "venue"});
// Differs from kNoRoot in the last name alone, which is enough to count as header drift.
const Bytes kOther = headers({"ms_of_day", "size", "price", "exchange", "date", "other"});

struct Outcome {
  std::string error;  // display text of the first failure, "" when none
  BandTicks<TradeTick> ticks;
  std::uint64_t chunks = 0;
};

// Sends every payload through `feed` into a fresh accumulator. When a chunk is refused, the
// outcome holds the error alone: chunks stays 0 and ticks stays empty, whatever was accepted
// before.
template <class Feed>
Outcome run(StreamScope scope, const std::vector<Bytes>& payloads, bool zstd, Feed feed) {
  RowAccumulator<TradeTick> acc(scope);
  Outcome out;
  for (const Bytes& p : payloads) {
    if (auto s = feed(acc, chunk_of(p, zstd)); !s) {
      out.error = s.error().display();
      return out;
    }
  }
  // Read before finishing, which moves the accumulator away. If the finish then fails, the outcome
  // has both the error and this count.
  out.chunks = acc.chunk_count();
  if (scope == StreamScope::Band) {
    out.ticks = std::move(acc).finish();
    return out;
  }
  // With Response scope the finish itself can fail after every chunk was accepted, so its error is
  // a second source of out.error.
  auto done = finish_response(std::move(acc));
  if (!done) {
    out.error = done.error().display();
  } else {
    out.ticks = std::move(*done);
  }
  return out;
}

TEST(AccumulateResponseData, SameAsReadingEveryChunkAsATable) {
  // Payloads are made by joining encoded pieces, headers before rows; a payload that starts with a
  // row is a chunk without headers.
  const Bytes rows = trade(1) + trade(2);
  const struct {
    const char* name;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"chunks under one header list", {kNoRoot + rows, kNoRoot + trade(3), kNoRoot}},
      {"a chunk without headers after the reference", {kNoRoot + rows, trade(3) + trade(4)}},
      {"leading chunks without headers", {rows, trade(3), kNoRoot + trade(4)}},
      {"no headers at all", {rows}},
      {"header drift", {kNoRoot + rows, kOther + trade(3)}},
      {"symbols of a root column", {kWithRoot + rows, kWithRoot + trade(3, num(1), txt("QQQ"))}},
      {"a bad cell in a later chunk",
       {kNoRoot + rows, kNoRoot + trade(3) + trade(4, txt("x")), kNoRoot + trade(5)}},
      {"a bad cell, then a chunk without headers",
       {kNoRoot + trade(3, txt("x")), trade(4, txt("y"))}},
      {"a required header missing", {headers({"size"}) + rows}},
      {"a malformed payload", {kNoRoot + rows, kNoRoot + ld(2, "\x0a\x05x")}},
  };
  // The path that sets the expected outcome: decode the whole chunk to a table, then accumulate
  // it. A chunk that does not decode never reaches the accumulator.
  const auto as_tables = [](RowAccumulator<TradeTick>& acc, ResponseData chunk) {
    auto table = decode_response_chunk(std::move(chunk), kRecordedChunkMaxMessageSize);
    if (!table) return Status(std::unexpected(std::move(table).error()));
    return accumulate_chunk(acc, std::move(*table));
  };
  // The path under test takes the same message under the same size limit, so any difference comes
  // from how it is read.
  const auto as_messages = [](RowAccumulator<TradeTick>& acc, ResponseData chunk) {
    return accumulate_response_data(acc, std::move(chunk), kRecordedChunkMaxMessageSize);
  };
  for (const auto& c : cases) {
    for (const StreamScope scope : {StreamScope::Band, StreamScope::Response}) {
      for (const bool zstd : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (scope == StreamScope::Band ? " band" : " response") +
                     (zstd ? " zstd" : ""));
        const Outcome want = run(scope, c.payloads, zstd, as_tables);
        const Outcome got = run(scope, c.payloads, zstd, as_messages);
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.chunks, want.chunks);
        EXPECT_EQ(got.ticks.headers, want.ticks.headers);
        // Rows and symbols are compared with == inside EXPECT_TRUE, so a mismatch prints no
        // values; the trace above names the case.
        EXPECT_TRUE(got.ticks.rows == want.ticks.rows);
        EXPECT_EQ(got.ticks.row_count(), want.ticks.row_count());
        EXPECT_TRUE(got.ticks.symbols == want.ticks.symbols);
      }
    }
  }
}

}  // namespace
}  // namespace velqor::decode
