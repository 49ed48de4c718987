// Varints inside cells, every length the wire allows and the malformed ones, both far from the
// end of the payload (read eight bytes at a time) and in its last bytes (read byte by byte):
// both ways give the same numbers and the same failures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/dravoq/decode/protobuf_reader.hpp"
#include "tests/cpp/wire_reader/encode.hpp"

namespace velqor::decode {
namespace {

using namespace test;  // NOLINT

struct VarintCase {
  std::string name;
  Bytes encoded;                       // the varint bytes of a Number cell
  std::optional<std::uint64_t> value;  // nullopt: the table fails with `failure`
  std::string failure;
};

std::vector<VarintCase> cases() {
  const Bytes ff(8, '\xFF');
  return {
      {"one byte", "\x05", 5, ""},
      {"two bytes", "\xFF\x01", 255, ""},
      {"non-canonical zero", Bytes("\x80\x00", 2), 0, ""},
      {"five bytes", "\xFF\xFF\xFF\xFF\x0F", 0xFFFFFFFFULL, ""},
      {"eight bytes", Bytes(7, '\xFF') + "\x7F", (1ULL << 56) - 1, ""},
      {"nine bytes", ff + "\x7F", (1ULL << 63) - 1, ""},
      {"ten bytes", ff + "\xFF\x01", ~0ULL, ""},
      {"ten bytes, negative int32", varint(static_cast<std::uint64_t>(std::int64_t{-150})),
       static_cast<std::uint64_t>(std::int64_t{-150}), ""},
      {"tenth byte too large", ff + "\xFF\x02", std::nullopt, "invalid varint"},
      {"eleven bytes", ff + "\xFF\x81\x01", std::nullopt, "invalid varint"},
  };
}

// A table whose single Number cell holds `encoded`, followed by `tail` more bytes of rows.
Bytes table(const Bytes& encoded, bool far_from_end) {
  Bytes t = ld(1, "n") + row({key(2, 0) + encoded});
  if (far_from_end) {
    for (int i = 0; i < 4; ++i) t += row({vint(2, 1)});
  }
  return t;
}

TEST(CellVarint, EightByteAndByteWiseReadsAgree) {
  for (const VarintCase& c : cases()) {
    for (const bool far : {true, false}) {
      SCOPED_TRACE(c.name + (far ? " (far from the end)" : " (at the end)"));
      const Bytes bytes = table(c.encoded, far);
      DataTable t;
      const auto failure =
          read_data_table(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), t);
      if (c.value) {
        ASSERT_FALSE(failure) << failure->text();
        ASSERT_EQ(t.row_count(), far ? 5u : 1u);
        EXPECT_EQ(t.row(0)[0].kind, CellKind::Number);
        EXPECT_EQ(static_cast<std::uint64_t>(t.row(0)[0].number), *c.value);
      } else {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text(),
                  "failed to decode Protobuf message: DataValue.data_type: DataValueList.values: "
                  "DataTable.data_table: " +
                      c.failure);
      }
    }
  }
}

// A cell whose varint does not end inside the cell's declared length is read the general way
// and fails there, even when the bytes after the cell would complete it.
TEST(CellVarint, VarintRunningPastItsCellFails) {
  // values entry of length 2: the number tag and one continuation byte; the next cell's bytes
  // would end the varint.
  const Bytes cells = key(1, 2) + varint(2) + key(2, 0) + "\x80" + ld(1, vint(2, 1));
  const Bytes bytes = ld(1, "n") + ld(2, cells) + row({vint(2, 1)}) + row({vint(2, 1)});
  DataTable t;
  const auto failure = read_data_table(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), t);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(),
            "failed to decode Protobuf message: DataValueList.values: DataTable.data_table: "
            "delimited length exceeded");
}

}  // namespace
}  // namespace velqor::decode
