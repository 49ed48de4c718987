// Our reader against the generated Python messages: testing/response_cases.py encodes tables and
// responses (zstd and plain, merges, unknown fields, unicode, extremes) and writes what the
// Python parser reads back from the same bytes; every field we decode must agree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/dravoq/decode/transport.hpp"

namespace velqor::decode {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the encoded bytes unchanged. A file that cannot be opened gives an empty
// vector rather than an error.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The generator runs once for the whole suite, and both tests read the files it left in dir_. Each
// test must assert that status_ is 0 before it calls cases(), because a failed run may leave no
// directory or only some of the files.
class CrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::path(::testing::TempDir()) / ("velqor_response_cases_" + std::to_string(getpid()));
    // Files left by an earlier process with the same id would otherwise be picked up as cases.
    fs::remove_all(dir_);
    // The module is run from the source directory so that Python finds the testing package there;
    // the output directory is its only argument.
    const std::string cmd = std::string("cd '") + VELQOR_SOURCE_DIR + "' && '" + VELQOR_PYTHON +
                            "' -m testing.response_cases '" + dir_.string() + "'";
    status_ = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // (name, expected JSON, encoded bytes) of every case of one kind.
  static std::vector<std::tuple<std::string, json, std::vector<std::uint8_t>>> cases(
      const std::string& kind) {
    std::vector<std::tuple<std::string, json, std::vector<std::uint8_t>>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      json j = json::parse(in);
      if (j["kind"] != kind) continue;
      auto bin = e.path();
      bin.replace_extension(".bin");
      out.emplace_back(e.path().stem().string(), std::move(j), read_file(bin));
    }
    return out;
  }

  static inline fs::path dir_;
  // Stays nonzero until the command has run and succeeded.
  static inline int status_ = -1;
};

// The expected cell is an array with the kind name first and that kind's values after it, so a
// price is kind, value, type. The kind is asserted first because the switch follows the decoded
// kind, and its indexes fit only when both kinds agree.
void expect_cell(const json& want, const Cell& got) {
  const std::string kind = want[0];
  ASSERT_EQ(cell_kind_name(got.kind), kind);
  switch (got.kind) {
    case CellKind::Text:
      EXPECT_EQ(got.text(), want[1].get<std::string>());
      break;
    case CellKind::Number:
      EXPECT_EQ(got.number, want[1].get<std::int64_t>());
      break;
    case CellKind::Price:
      EXPECT_EQ(got.price_value(), want[1].get<std::int32_t>());
      EXPECT_EQ(got.price_type(), want[2].get<std::int32_t>());
      break;
    case CellKind::Timestamp:
      EXPECT_EQ(got.epoch_ms(), want[1].get<std::int64_t>());
      EXPECT_EQ(got.aux, want[2].get<std::int32_t>());
      break;
    case CellKind::Null:
      EXPECT_EQ(got.aux, want[1].get<std::int32_t>());
      break;
    case CellKind::Unset:
      break;
  }
}

void expect_table(const json& want, const DataTable& got) {
  const auto& headers = want["headers"];
  ASSERT_EQ(got.headers().size(), headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(got.headers()[i], headers[i].get<std::string>());
  }
  const auto& rows = want["rows"];
  // The counts are fatal checks because the loops below index both sides with the same numbers.
  ASSERT_EQ(got.row_count(), rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto cells = got.row(r);
    ASSERT_EQ(cells.size(), rows[r].size()) << "row " << r;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << "row " << r << " cell " << c);
      expect_cell(rows[r][c], cells[c]);
      // A fatal check in expect_cell returns only from that function, so the loop has to stop
      // itself. HasFailure covers the whole running test: after a wrong header, this returns at
      // the first cell.
      if (::testing::Test::HasFailure()) return;  // one mismatch is enough to show
    }
  }
}

TEST_F(CrossCheck, TablesDecodeAsTheGeneratedMessagesParseThem) {
  ASSERT_EQ(status_, 0) << "testing.response_cases failed";
  const auto all = cases("table");
  // Without a minimum, an empty directory would let the loop pass with nothing compared.
  ASSERT_GE(all.size(), 10u);
  for (auto& [name, want, bytes] : all) {
    SCOPED_TRACE(name);
    auto table = decode_data_table(std::move(bytes));
    ASSERT_TRUE(table.has_value()) << table.error().display();
    expect_table(want["table"], *table);
  }
}

TEST_F(CrossCheck, ResponsesDecodeAndUnpackAsTheGeneratedMessagesParseThem) {
  ASSERT_EQ(status_, 0) << "testing.response_cases failed";
  const auto all = cases("response");
  ASSERT_GE(all.size(), 6u);
  for (auto& [name, want, bytes] : all) {
    SCOPED_TRACE(name);
    auto chunk = decode_response_data(bytes);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
    EXPECT_EQ(chunk->compressed_data.size(), want["payload_size"].get<std::size_t>());
    EXPECT_EQ(chunk->compression_description.has_value(), want["has_compression"].get<bool>());
    // When the message has no description, the expected algo and level are compared with the
    // defaults of CompressionDescription.
    const auto description = chunk->compression_description.value_or(CompressionDescription{});
    EXPECT_EQ(description.algo, want["algo"].get<std::int32_t>());
    EXPECT_EQ(description.level, want["level"].get<std::int32_t>());
    EXPECT_EQ(chunk->original_size, want["original_size"].get<std::int32_t>());
    // Read in place, the same fields, the payload a view of the message's own bytes.
    const auto view = decode_response_view(bytes);
    ASSERT_TRUE(view.has_value()) << view.error().display();
    EXPECT_TRUE(std::ranges::equal(view->compressed_data, chunk->compressed_data));
    // An empty payload is exempt, since its pointer need not lie inside the message.
    EXPECT_TRUE(view->compressed_data.empty() ||
                (view->compressed_data.data() >= bytes.data() &&
                 view->compressed_data.data() + view->compressed_data.size() <=
                     bytes.data() + bytes.size()));
    EXPECT_EQ(view->compression_description.has_value(), want["has_compression"].get<bool>());
    EXPECT_EQ(view->compression_description.value_or(CompressionDescription{}).algo,
              description.algo);
    EXPECT_EQ(view->original_size, chunk->original_size);
    // This comes last because it moves from the chunk, which the comparisons with the view still
    // read.
    auto table = decode_response_chunk(std::move(*chunk), kRecordedChunkMaxMessageSize);
    ASSERT_TRUE(table.has_value()) << table.error().display();
    expect_table(want["table"], *table);
  }
}

}  // namespace
}  // namespace velqor::decode
