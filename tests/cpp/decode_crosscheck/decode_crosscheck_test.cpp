// Every tick kind from bytes we did not write: testing/decode_crosscheck.py encodes tables of
// every kind with the generated Python messages (plain and zstd, aliases, contract columns,
// Null and Unset cells) and computes the rows they must decode to from the decoding rules;
// our chunk decoder and extractor must produce exactly those rows, field by field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/dravoq/decode/chunk_rows.hpp"
#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/transport.hpp"

namespace velqor::decode {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The records of a file: 4-byte little-endian length, then that many bytes.
std::vector<std::vector<std::uint8_t>> read_records(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t at = 0;
  while (at + 4 <= all.size()) {
    const std::uint32_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 |
                            static_cast<std::uint32_t>(all[at + 3]) << 24;
    at += 4;
    if (n > all.size() - at) break;
    out.emplace_back(all.begin() + at, all.begin() + at + n);
    at += n;
  }
  EXPECT_EQ(at, all.size()) << "truncated record file " << p;
  return out;
}

const KindSpec* kind_by_name(std::string_view name) {
  for (const KindSpec& k : kKindSpecs) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// One field of a decoded row against its expected JSON value.
void expect_field(const FieldSpec& f, const std::byte* row, const json& want,
                  const std::string& where) {
  SCOPED_TRACE(where + "." + std::string(f.name));
  const std::byte* at = row + f.offset;
  auto load = [&]<class T>(T) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  switch (f.type) {
    case FieldType::I32:
    case FieldType::Date:
    case FieldType::Right:
      EXPECT_EQ(load(std::int32_t{}), want.get<std::int64_t>());
      break;
    case FieldType::I64:
      EXPECT_EQ(load(std::int64_t{}), want.get<std::int64_t>());
      break;
    case FieldType::F64: {
      const double got = load(double{});
      const double expect = want.get<double>();
      // Bit for bit: the scaling must be the same division or multiplication.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expect))
          << got << " vs " << expect;
      break;
    }
    case FieldType::OptI32: {
      const OptI32 got = load(OptI32{});
      if (want.is_null()) {
        EXPECT_FALSE(got.present);
      } else {
        EXPECT_TRUE(got.present);
        EXPECT_EQ(got.value, want.get<std::int64_t>());
      }
      break;
    }
    case FieldType::Text:
      EXPECT_EQ(*reinterpret_cast<const std::string*>(at), want.get<std::string>());
      break;
    case FieldType::Status: {
      const auto s = static_cast<std::size_t>(load(CalendarStatus{}));
      ASSERT_LT(s, kCalendarStatusTexts.size());
      EXPECT_EQ(kCalendarStatusTexts[s], want.get<std::string>());
      break;
    }
  }
}

TEST(DecodeCrossCheck, EveryKindDecodesWhatTheGeneratedMessagesEncode) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("velqor_decode_crosscheck_" + std::to_string(getpid()));
  fs::remove_all(dir);
  const std::string cmd = std::string("cd '") + VELQOR_SOURCE_DIR + "' && '" + VELQOR_PYTHON +
                          "' -m testing.decode_crosscheck '" + dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "testing.decode_crosscheck failed";
  std::ifstream in(dir / "cases.json");
  const json cases = json::parse(in);

  std::set<TickKind> covered;
  for (const json& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const KindSpec* kind = kind_by_name(c["kind"].get<std::string>());
    ASSERT_NE(kind, nullptr);
    covered.insert(kind->kind);

    // The fields in constructor order, as the rules name them.
    std::vector<std::string> names;
    for (const FieldSpec& f : kind->fields) names.emplace_back(f.name);
    ASSERT_EQ(names, c["fields"].get<std::vector<std::string>>());

    // Chunk by chunk, as a response stream is decoded; the rows of all chunks in order.
    const json& want = c["rows"];
    std::size_t count = 0;
    for (const auto& record : read_records(dir / c["file"].get<std::string>())) {
      auto chunk = decode_response_data(record);
      ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
      auto direct = decode_response_data(record);
      ASSERT_TRUE(direct.has_value());
      // The one-pass decoder gives the rows the table path gives.
      auto rows = decode_chunk_rows(kind->kind, std::move(*direct), kRecordedChunkMaxMessageSize);
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      auto table = decode_response_chunk(std::move(*chunk), kRecordedChunkMaxMessageSize);
      ASSERT_TRUE(table.has_value()) << table.error().display();
      auto extracted = extract(kind->kind, *table);
      ASSERT_TRUE(extracted.has_value()) << extracted.error().display();
      EXPECT_TRUE(*rows == *extracted);
      std::visit(
          [&]<class Rows>(const Rows& v) {
            using R = typename Rows::value_type;
            ASSERT_LE(count + v.size(), want.size());
            for (const R& row : v) {
              const auto* bytes = reinterpret_cast<const std::byte*>(&row);
              for (std::size_t f = 0; f < kind->fields.size(); ++f) {
                expect_field(kind->fields[f], bytes, want[count][f],
                             "row " + std::to_string(count));
              }
              ++count;
            }
          },
          *extracted);
    }
    EXPECT_EQ(count, want.size());
  }
  EXPECT_EQ(covered.size(), kTickKindCount);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::decode
