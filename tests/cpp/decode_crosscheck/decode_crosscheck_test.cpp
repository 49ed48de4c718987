// Every tick kind from bytes we did not write: testing/decode_crosscheck.py encodes tables of
// every kind with the generated Python messages (plain and zstd, aliases, contract columns,
// Null and Unset cells) into record files and computes the rows they must decode to from the
// decoding rules; the recorded response read back must give exactly those rows, field by field.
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

#include "core/dravoq/decode/extract.hpp"
#include "core/dravoq/decode/recorded_response.hpp"
#include "core/dravoq/decode/transport.hpp"

namespace velqor::decode {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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

    // The recorded response read back chunk by chunk, as the single-stream call decodes its
    // stream; every chunk also read the table way, to compare with the one-pass reader.
    RecordedResponseReader reader(kind->kind);
    std::vector<AnyRows> by_table;
    auto file = RecordFile::open((dir / c["file"].get<std::string>()).string());
    ASSERT_TRUE(file.has_value()) << file.error();
    for (;;) {
      auto record = file->next();
      ASSERT_TRUE(record.has_value()) << record.error();
      if (!*record) break;
      auto added = reader.add(**record);
      ASSERT_TRUE(added.has_value()) << added.error().text;
      auto chunk = decode_response_data(**record);
      ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
      auto table = decode_response_chunk(std::move(*chunk), kRecordedChunkMaxMessageSize);
      ASSERT_TRUE(table.has_value()) << table.error().display();
      auto extracted = extract(kind->kind, *table);
      ASSERT_TRUE(extracted.has_value()) << extracted.error().display();
      by_table.push_back(std::move(*extracted));
    }
    auto decoded = std::move(reader).finish();
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;

    const json& want = c["rows"];
    std::visit(
        [&]<class R>(const DecodedTicks<R>& d) {
          ASSERT_EQ(d.rows.size(), want.size());
          std::size_t at = 0;
          for (const AnyRows& chunk_rows : by_table) {
            for (const R& row : std::get<TickVec<R>>(chunk_rows)) {
              EXPECT_TRUE(row == d.rows[at]) << "row " << at << " differs from the table path";
              ++at;
            }
          }
          EXPECT_EQ(at, d.rows.size());
          for (std::size_t i = 0; i < d.rows.size(); ++i) {
            const auto* bytes = reinterpret_cast<const std::byte*>(&d.rows[i]);
            for (std::size_t f = 0; f < kind->fields.size(); ++f) {
              expect_field(kind->fields[f], bytes, want[i][f], "row " + std::to_string(i));
            }
          }
        },
        *decoded);
  }
  EXPECT_EQ(covered.size(), kTickKindCount);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velqor::decode
