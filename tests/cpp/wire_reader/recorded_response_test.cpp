// Recorded responses read back without a client: the typed list the live call returns, or the
// step, chunk and words of the first failure; and the record files that keep them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "core/dravoq/decode/recorded_response.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;  // NOLINT
using Step = RecordedChunkError::Step;

// A price row whose ms_of_day is its id.
Bytes price_row(std::int64_t id, Bytes root = txt("SPY"), Bytes px = price(45012, 8)) {
  // The cells must follow the column order of kHeaders, so px goes before root here although the
  // parameters come the other way round.
  return row({num(id), std::move(px), std::move(root)});
}
// Gives rows only, with ids first to first + n - 1. The caller puts headers in front, or leaves
// them out to make a chunk that has to be read under another chunk's headers.
Bytes price_rows(std::int64_t first, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out += price_row(first + i);
  return out;
}
// The root column never shows among the expected columns; its values come back as the symbol part
// of the outcome.
const Bytes kHeaders = headers({"ms_of_day", "price", "root"});

// The encoded ResponseData of one chunk: `payload` stored, or zstd-compressed with its size.
Bytes message(const Bytes& payload, bool zstd = false) {
  // chunk_of gives a ResponseData object, but the reader takes wire bytes, so its fields are
  // encoded again by hand below.
  const ResponseData r = chunk_of(payload, zstd);
  const Bytes data(r.compressed_data.begin(), r.compressed_data.end());
  if (!zstd) return ld(1, data);
  // Field 2 is a nested message whose field 1 names the algorithm, and field 3 holds the size
  // before compression.
  return ld(1, data) + ld(2, vint(1, 1) + vint(2, 3)) +
         vint(3, static_cast<std::uint64_t>(r.original_size));
}

// What a reader gives for the chunks: its rows, columns and symbol, or its failure.
std::string outcome(TickKind kind, const std::vector<Bytes>& chunks) {
  RecordedResponseReader reader(kind);
  const auto describe = [](const RecordedChunkError& e) {
    // Indexed by the numeric value of the step, so the names must stay in the order of the enum's
    // values.
    static constexpr const char* kSteps[] = {"Message", "Payload", "Headers", "Rows"};
    return std::string(kSteps[static_cast<int>(e.step)]) + " " + std::to_string(e.chunk) + ": " +
           e.text;
  };
  for (const Bytes& c : chunks) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.data());
    // The first chunk that fails ends the reading; later chunks are not added and finish is not
    // called.
    if (auto ok = reader.add({p, c.size()}); !ok) return describe(ok.error());
  }
  // Errors can also surface only here, after every chunk was accepted, so both calls are checked.
  auto decoded = std::move(reader).finish();
  if (!decoded) return describe(decoded.error());
  // The index of the variant must equal the number of the kind. Without this check, rows of
  // another type could print the same ids and pass.
  if (decoded->index() != static_cast<std::size_t>(kind)) return "wrong kind";
  return std::visit(
      [](const auto& d) {
        std::string out = "ids";
        for (const auto& r : d.rows) {
          // The lambda is compiled for every row type in the variant, so a type without ms_of_day
          // has to compile too; it just prints no ids.
          if constexpr (requires { r.ms_of_day; }) out += " " + std::to_string(r.ms_of_day);
        }
        out += "; columns";
        for (const auto& c : d.columns.columns) out += " " + c;
        // A symbol column in neither state adds nothing, as in the case without chunks, which
        // expects just "ids; columns".
        if (const auto* u = std::get_if<SymbolColumn::Uniform>(&d.columns.symbols.v)) {
          out += "; symbol " + u->symbol.value_or("none");
        } else if (std::holds_alternative<SymbolColumn::PerRow>(d.columns.symbols.v)) {
          out += "; per row";
        }
        return out;
      },
      *decoded);
}

TEST(RecordedResponse, ReadsAsTheLiveCallAndWordsEachFailure) {
  Bytes too_large = message(kHeaders + price_rows(0, 1), true);
  // One byte over the limit of 4194304. The real payload is a single row, so it is the declared
  // size that gets refused.
  too_large += vint(3, 4194305);  // the last original_size wins
  const struct {
    const char* name;
    TickKind kind;
    std::vector<Bytes> chunks;
    // On success the ids, columns and symbol; on failure the step, a number and the text. The
    // number is the chunk's index from 0, except for Rows failures, where it equals the count of
    // chunks: two chunks give "Rows 2". The row in the text counts across chunks, so a bad cell
    // after three good rows is at row 3.
    std::string expected;
  } cases[] = {
      {"chunks of 10, 0 and 5 rows",
       TickKind::Price,
       {message(kHeaders + price_rows(0, 10), true), message(""),
        message(kHeaders + price_rows(10, 5))},
       "ids 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14; columns ms_of_day price; symbol SPY"},
      {"no chunks", TickKind::Price, {}, "ids; columns"},
      {"rows before the first headers are read under them",
       TickKind::Price,
       {message(price_rows(0, 2)), message(kHeaders + price_row(2, txt("QQQ")))},
       "ids 0 1 2; columns ms_of_day price; per row"},
      {"the kind's own columns",
       TickKind::Trade,
       {message(headers({"ms_of_day", "price", "size"}) + row({num(7), price(1, 10), num(3)}))},
       "ids 7; columns ms_of_day size price"},
      {"not a ResponseData",
       TickKind::Price,
       {message(kHeaders + price_rows(0, 1)), "\xff"},
       "Message 1: chunk 1 is not a valid proto::ResponseData: failed to decode Protobuf "
       "message: invalid varint"},
      {"an unknown algorithm",
       TickKind::Price,
       {ld(1, kHeaders) + ld(2, vint(1, 2))},
       "Payload 0: chunk 0 decode failed: decompression failed (unknown algorithm: 2): unknown "
       "algorithm: 2"},
      {"a payload over the recorded-chunk limit",
       TickKind::Price,
       {too_large},
       "Payload 0: chunk 0 decode failed: decompression failed (decompressed payload size 4194305 "
       "exceeds max_message_size 4194304): decompressed payload size 4194305 exceeds "
       "max_message_size 4194304"},
      {"a payload that is no table",
       TickKind::Price,
       {message(kHeaders), message(ld(2, "\x0a"))},
       "Payload 1: chunk 1 decode failed: decode failed (protobuf decode: failed to decode "
       "Protobuf message: DataValueList.values: DataTable.data_table: invalid varint): failed to "
       "decode Protobuf message: DataValueList.values: DataTable.data_table: invalid varint"},
      {"headers in another order",
       TickKind::Price,
       {message(kHeaders + price_rows(0, 1)), message(price_rows(1, 1)),
        message(headers({"price", "ms_of_day", "root"}) + price_rows(2, 1))},
       "Headers 2: chunk 2 header drift: first [ms_of_day,price,root] != chunk "
       "[price,ms_of_day,root]"},
      {"a bad cell, at its row in the whole response",
       TickKind::Price,
       {message(kHeaders + price_rows(0, 3)),
        message(kHeaders + price_row(3, txt("SPY"), txt("x")))},
       "Rows 2: column `price` (index 1, row 3): expected Price|Number, got Text"},
      {"a required column missing, over every row",
       TickKind::Price,
       {message(headers({"price"}) + row({price(1, 8)})), message(row({price(2, 8)}))},
       "Rows 2: required column `ms_of_day` missing from 2-row DataTable; available headers: "
       "price"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.kind, c.chunks), c.expected) << c.name;
  }
}

TEST(RecordFile, ReadsRecordsUntilTheEndOrATruncation) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("velqor_record_file_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto record = [](const Bytes& m) {
    const auto n = static_cast<std::uint32_t>(m.size());
    // The length goes first as four bytes, lowest byte first: 258 becomes 02 01 00 00. The last
    // byte needs no mask, since n has only 32 bits.
    Bytes out{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
              static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24)};
    return out + m;
  };
  // The empty record makes sure that a length of zero is not taken for the end of the file.
  const Bytes two = record("ab") + record("");
  const struct {
    const char* name;
    Bytes contents;
    // Records ahead of a truncation still count: the partial length case expects both of them and
    // then the error.
    std::vector<Bytes> records;  // read before the end or the error
    std::string error;           // "" for a clean end
  } cases[] = {
      {"two records, the second empty", two, {"ab", ""}, ""},
      {"an empty file", "", {}, ""},
      {"a partial length", two + Bytes("\x05\x00", 2), {"ab", ""}, "truncated record length"},
      {"a record shorter than its length", record("abc").substr(0, 6), {}, "truncated record"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "file.rec";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the reader opens it. Opening also truncates what the previous case wrote.
    std::ofstream(path, std::ios::binary) << c.contents;
    auto file = RecordFile::open(path.string());
    ASSERT_TRUE(file.has_value()) << c.name;
    std::vector<Bytes> got;
    std::string error;
    for (;;) {
      // Three outcomes: an error, an empty optional at a clean end, or the bytes of one record.
      auto next = file->next();
      if (!next) {
        error = next.error();
        break;
      }
      // Tests whether there is a record, not its size, so an empty one is still collected.
      if (!*next) break;
      got.emplace_back(reinterpret_cast<const char*>((*next)->data()), (*next)->size());
    }
    EXPECT_EQ(got, c.records) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_FALSE(RecordFile::open((dir / "missing.rec").string()).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::decode
