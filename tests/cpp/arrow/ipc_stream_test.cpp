// The IPC stream reader against messages that do not hold what they claim: every size, count and
// offset a message gives is taken at the top of its type, negative, or so that a sum or a product
// of them wraps, and each such message is refused (or, where it claims more bytes than it was
// given, taken as cut), never read past its bytes. Run under the sanitizers, a read outside the
// message is a report of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/arrow/column_builder.hpp"
#include "core/arrow/ipc_stream.hpp"

namespace velqor::arrow::ipc {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kRows = 5;

std::shared_ptr<const Schema> test_schema() {
  auto s = std::make_shared<Schema>();
  s->fields = {{"text", DataType::Utf8, true},
               {"n", DataType::Int32, false},
               {"big", DataType::Int64, false},
               {"u", DataType::UInt64, false},
               {"f", DataType::Float64, false}};
  return s;
}

// A batch of five rows, the third one's text null (or none null: then without a bitmap), as a
// recording's writer makes it.
std::vector<std::uint8_t> five_rows(std::vector<std::string> texts = {"a", "bc", "", "def",
                                                                      "ghijklm"},
                                    bool with_null = true) {
  auto schema = test_schema();
  std::vector<ColumnBuilder> cols;
  for (const Field& f : schema->fields) cols.emplace_back(f.type, kRows, 64);
  for (std::int64_t i = 0; i < kRows; ++i) {
    if (i == 2 && with_null) {
      cols[0].append_null();
    } else {
      cols[0].append_text(texts[static_cast<std::size_t>(i)]);
    }
    cols[1].append_int(10 + i);
    cols[2].append_int(100 + i);
    cols[3].append_uint(1000 + static_cast<std::uint64_t>(i));
    cols[4].append_double(0.5 + static_cast<double>(i));
  }
  auto batch = finish_batch(schema, cols);
  EXPECT_TRUE(batch.has_value());
  return batch_message(*schema, batch->array());
}

// The fields of a batch message's flatbuffer, found as a reader finds them, to be overwritten.
struct Message {
  std::vector<std::uint8_t> bytes;

  template <class T>
  T get(std::size_t at) const {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
  template <class T>
  void put(std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  // Positions in `bytes` (the metadata starts at 8).
  std::size_t field(std::size_t table, int id) const {
    const std::size_t vtable = table - static_cast<std::size_t>(get<std::int32_t>(table));
    return table + get<std::uint16_t>(vtable + 4 + 2 * static_cast<std::size_t>(id));
  }
  std::size_t follow(std::size_t at) const { return at + get<std::uint32_t>(at); }
  std::size_t message() const { return follow(8); }
  std::size_t header() const { return follow(field(message(), 2)); }
  std::size_t body_length() const { return field(message(), 3); }
  std::size_t rows() const { return field(header(), 0); }
  std::size_t nodes() const { return follow(field(header(), 1)); }
  std::size_t buffers() const { return follow(field(header(), 2)); }
  std::size_t node_length(std::size_t column) const { return nodes() + 4 + 16 * column; }
  std::size_t node_nulls(std::size_t column) const { return node_length(column) + 8; }
  std::size_t buffer_offset(std::size_t k) const { return buffers() + 4 + 16 * k; }
  std::size_t buffer_length(std::size_t k) const { return buffer_offset(k) + 8; }
  std::size_t body() const { return 8 + get<std::uint32_t>(4); }
  // Where the body's buffer `k` starts in `bytes`.
  std::size_t buffer_at(std::size_t k) const {
    return body() + static_cast<std::size_t>(get<std::int64_t>(buffer_offset(k)));
  }

  // The batch's row count, in its header and in every column's node.
  void all_rows(std::int64_t rows) {
    put(this->rows(), rows);
    for (std::size_t c = 0; c < get<std::uint32_t>(nodes()); ++c) put(node_length(c), rows);
  }
};

// The buffers of the test schema in order: text (validity, offsets, data), then for each fixed
// column its validity and values.
constexpr std::size_t kTextValidity = 0, kTextOffsets = 1, kTextData = 2, kIntValues = 4,
                      kBigValues = 6;

Read read(const std::vector<std::uint8_t>& bytes) {
  std::size_t used = 0;
  const auto schema = test_schema();
  return read_message(bytes, schema.get(), used);
}

TEST(IpcStreamTest, AWholeBatchReadsBackAsItWasWritten) {
  Message m{five_rows()};
  std::size_t used = 0;
  const auto schema = test_schema();
  Read r = read_message(m.bytes, schema.get(), used);
  ASSERT_TRUE(std::holds_alternative<BatchRead>(r));
  EXPECT_EQ(used, m.bytes.size());
  const BatchRead& b = std::get<BatchRead>(r);
  ASSERT_EQ(b.rows, kRows);
  EXPECT_EQ(b.columns[0].text(1), "bc");
  EXPECT_TRUE(b.columns[0].is_null(2));
  EXPECT_EQ(b.columns[0].text(4), "ghijklm");
  EXPECT_EQ(b.columns[2].value<std::int64_t>(4), 104);
}

// Each case overwrites what a damaged or crafted file would hold.
struct Damage {
  const char* what;
  std::function<void(Message&)> apply;
};

// Batches of other layouts, five rows each: a text column last, its texts empty (its offsets end
// the message), and fixed-width columns alone.
std::vector<std::uint8_t> batch_of(const Schema& schema) {
  std::vector<ColumnBuilder> cols;
  for (const Field& f : schema.fields) cols.emplace_back(f.type, kRows, 8);
  for (std::int64_t i = 0; i < kRows; ++i) {
    for (ColumnBuilder& c : cols) {
      if (c.type() == DataType::Utf8) {
        c.append_text("");
      } else {
        c.append_int(i);
      }
    }
  }
  auto batch = finish_batch(std::make_shared<Schema>(schema), cols);
  EXPECT_TRUE(batch.has_value());
  return batch_message(schema, batch->array());
}

TEST(IpcStreamTest, RowCountsThatWrapTheirBuffersSizesAreRefusedWithoutAReadOutside) {
  const Damage cases[] = {
      {"2^62 rows: the offsets' (rows + 1) * 4 and the values' rows * 4 wrap to small sizes",
       [](Message& m) { m.all_rows(std::int64_t{1} << 62); }},
      {"2^62 - 1 rows: (rows + 1) * 4 is 2^64, zero once wrapped",
       [](Message& m) { m.all_rows((std::int64_t{1} << 62) - 1); }},
      {"2^61 rows: an 8-byte column's rows * 8 wraps to zero",
       [](Message& m) { m.all_rows(std::int64_t{1} << 61); }},
      {"2^61 + 1 rows: an 8-byte column's rows * 8 wraps to 8",
       [](Message& m) { m.all_rows((std::int64_t{1} << 61) + 1); }},
      {"the most rows an int64 holds", [](Message& m) { m.all_rows(kMax); }},
      {"the most rows less seven: the bitmap's (rows + 7) / 8 at its top",
       [](Message& m) { m.all_rows(kMax - 7); }},
      {"a negative row count", [](Message& m) { m.all_rows(-1); }},
      {"the lowest row count",
       [](Message& m) { m.all_rows(std::numeric_limits<std::int64_t>::min()); }},
  };
  const Schema text_last{{{"n", DataType::Int32, false}, {"text", DataType::Utf8, false}}};
  const Schema numbers{{{"n", DataType::Int32, false}, {"big", DataType::Int64, false}}};
  const auto mixed = test_schema();
  for (const Damage& d : cases) {
    for (const Schema* schema : {mixed.get(), &text_last, &numbers}) {
      Message m{schema == mixed.get() ? five_rows({"a", "bc", "", "def", "ghijklm"}, false)
                                      : batch_of(*schema)};
      d.apply(m);
      std::size_t used = 0;
      Read r = read_message(m.bytes, schema, used);
      EXPECT_TRUE(std::holds_alternative<BadRead>(r))
          << d.what << " (" << schema->fields.size() << " columns): read as " << r.index();
    }
  }
}

TEST(IpcStreamTest, SizesAndOffsetsAtTheTopOfTheirTypesAreRefusedWithoutAReadOutside) {
  const Damage cases[] = {
      {"more rows than the body holds", [](Message& m) { m.all_rows(kRows + 1); }},
      {"a node longer than its batch",
       [](Message& m) { m.put(m.node_length(1), kRows + 1); }},
      {"a negative null count (-1 leaves it to the bitmap)",
       [](Message& m) { m.put(m.node_nulls(0), std::int64_t{-2}); }},
      {"the lowest null count",
       [](Message& m) { m.put(m.node_nulls(0), std::numeric_limits<std::int64_t>::min()); }},
      {"metadata longer than an int32 holds, as the format's length is",
       [](Message& m) { m.put(4, std::uint32_t{0xFFFFFFF8}); }},
      {"a buffer of some bytes off an 8-byte boundary",
       [](Message& m) {
         m.put(m.buffer_offset(kBigValues), m.get<std::int64_t>(m.buffer_offset(kBigValues)) + 4);
       }},
      {"more nulls than rows", [](Message& m) { m.put(m.node_nulls(0), kRows + 1); }},
      {"a buffer at the top of the int64s, its length wrapping the sum",
       [](Message& m) { m.put(m.buffer_offset(kIntValues), kMax); }},
      {"a buffer whose offset and length each fit but whose sum wraps",
       [](Message& m) {
         m.put(m.buffer_offset(kBigValues), kMax - 3);
         m.put(m.buffer_length(kBigValues), kMax - 3);
       }},
      {"a buffer of a negative offset",
       [](Message& m) { m.put(m.buffer_offset(kTextOffsets), std::int64_t{-8}); }},
      {"a buffer of a negative length",
       [](Message& m) { m.put(m.buffer_length(kTextOffsets), std::int64_t{-8}); }},
      {"an offsets buffer too short for its rows",
       [](Message& m) { m.put(m.buffer_length(kTextOffsets), std::int64_t{4 * kRows}); }},
      {"a values buffer too short for its rows",
       [](Message& m) { m.put(m.buffer_length(kBigValues), std::int64_t{8 * kRows - 1}); }},
      {"a buffer of the most bytes an int64 holds",
       [](Message& m) { m.put(m.buffer_length(kTextData), kMax); }},
      {"a values buffer longer than the body",
       [](Message& m) { m.put(m.buffer_length(kBigValues), std::int64_t{1} << 40); }},
      {"nulls without a bitmap",
       [](Message& m) {
         m.put(m.buffer_length(kTextValidity), std::int64_t{0});
         m.put(m.node_nulls(0), std::int64_t{1});
       }},
      {"a text offset before the data",
       [](Message& m) { m.put(m.buffer_at(kTextOffsets) + 4, std::int32_t{-1}); }},
      {"a text offset at the top of the int32s",
       [](Message& m) {
         m.put(m.buffer_at(kTextOffsets) + 4 * kRows, std::numeric_limits<std::int32_t>::max());
       }},
      {"a text offset past the data",
       [](Message& m) {
         m.put(m.buffer_at(kTextOffsets) + 4 * kRows,
               static_cast<std::int32_t>(m.get<std::int64_t>(m.buffer_length(kTextData)) + 1));
       }},
      {"text offsets that fall back",
       [](Message& m) { m.put(m.buffer_at(kTextOffsets) + 8, std::int32_t{0}); }},
      {"a count of nodes at the top of the uint32s",
       [](Message& m) { m.put(m.nodes(), std::numeric_limits<std::uint32_t>::max()); }},
      {"a count of buffers at the top of the uint32s",
       [](Message& m) { m.put(m.buffers(), std::numeric_limits<std::uint32_t>::max()); }},
      {"a negative body length", [](Message& m) { m.put(m.body_length(), std::int64_t{-8}); }},
      {"a vtable offset that points before the metadata",
       [](Message& m) { m.put(m.header(), std::numeric_limits<std::int32_t>::max()); }},
      {"a vtable offset that points past the metadata",
       [](Message& m) { m.put(m.header(), std::numeric_limits<std::int32_t>::min()); }},
      {"the header's offset at the top of the uint32s",
       [](Message& m) {
         m.put(m.field(m.message(), 2), std::numeric_limits<std::uint32_t>::max());
       }},
  };
  for (const bool with_null : {false, true}) {
    for (const Damage& d : cases) {
      Message m{five_rows({"a", "bc", "", "def", "ghijklm"}, with_null)};
      d.apply(m);
      Read r = read(m.bytes);
      EXPECT_TRUE(std::holds_alternative<BadRead>(r))
          << d.what << (with_null ? " (a null row)" : "") << ": read as " << r.index();
    }
  }
}

TEST(IpcStreamTest, ALengthNoBufferHoldsIsACutMessageNotAReadPastItsBytes) {
  const Damage cases[] = {
      {"a body of the most bytes an int64 holds",
       [](Message& m) { m.put(m.body_length(), kMax); }},
      {"a body one byte longer than the bytes given",
       [](Message& m) { m.put(m.body_length(), m.get<std::int64_t>(m.body_length()) + 8); }},
      {"metadata of the most bytes an int32 holds, 8-aligned",
       [](Message& m) { m.put(4, std::uint32_t{0x7FFFFFF8}); }},
  };
  for (const Damage& d : cases) {
    Message m{five_rows()};
    d.apply(m);
    EXPECT_GT(message_extent(m.bytes).size, m.bytes.size()) << d.what;
    Read r = read(m.bytes);
    EXPECT_TRUE(std::holds_alternative<CutRead>(r)) << d.what << ": read as " << r.index();
  }
  // A message given less than all of its bytes, at every length.
  const std::vector<std::uint8_t> whole = five_rows();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    Read r = read(cut);
    EXPECT_TRUE(std::holds_alternative<CutRead>(r)) << n;
  }
}

// What the format's own reader takes as it is, read so here too: a bitmap a column without nulls
// does not use is passed over, whatever it claims; a null count of -1 is the bitmap's.
TEST(IpcStreamTest, WhatTheFormatsReaderTakesAsItIsIsReadAsItReadsIt) {
  const Damage cases[] = {
      {"an unused bitmap at the top of the int64s",
       [](Message& m) {
         m.put(m.buffer_offset(kIntValues - 1), kMax);
         m.put(m.buffer_length(kIntValues - 1), kMax);
       }},
      {"an unused bitmap at a negative offset",
       [](Message& m) { m.put(m.buffer_offset(kIntValues - 1), std::int64_t{-8}); }},
      {"a null count the bitmap tells",
       [](Message& m) { m.put(m.node_nulls(0), std::int64_t{-1}); }},
  };
  for (const Damage& d : cases) {
    Message m{five_rows()};
    d.apply(m);
    Read r = read(m.bytes);
    ASSERT_TRUE(std::holds_alternative<BatchRead>(r)) << d.what << ": read as " << r.index();
    const BatchRead& b = std::get<BatchRead>(r);
    EXPECT_EQ(b.columns[0].null_count, 1) << d.what;
    EXPECT_TRUE(b.columns[0].is_null(2)) << d.what;
    EXPECT_EQ(b.columns[0].text(4), "ghijklm") << d.what;
    EXPECT_EQ(b.columns[1].value<std::int32_t>(4), 14) << d.what;
    EXPECT_EQ(b.columns[2].value<std::int64_t>(4), 104) << d.what;
  }
}

// What a full validation of the batch refuses: text that is not UTF-8, a null count that is not
// the bitmap's. A batch whose null count is zero has no nulls, whatever its bitmap says.
TEST(IpcStreamTest, TextsAndNullCountsAreReadAsAFullValidationReadsThem) {
  for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "b\xc0\xafx"}) {
    Message m{five_rows({"a", "bc", "", "def", "g" + bad})};
    EXPECT_TRUE(std::holds_alternative<BadRead>(read(m.bytes))) << "text " << bad.size();
  }
  {
    // Invalid bytes in a null row's slot are not that row's text.
    Message m{five_rows()};
    m.put(m.buffer_at(kTextData), std::uint8_t{0xff});  // row 0's "a"
    m.put(m.buffer_at(kTextValidity), std::uint8_t{0b11010});
    m.put(m.node_nulls(0), std::int64_t{2});
    Read r = read(m.bytes);
    ASSERT_TRUE(std::holds_alternative<BatchRead>(r)) << r.index();
    EXPECT_TRUE(std::get<BatchRead>(r).columns[0].is_null(0));
  }
  {
    Message m{five_rows()};
    m.put(m.node_nulls(0), std::int64_t{2});  // the bitmap has one null
    EXPECT_TRUE(std::holds_alternative<BadRead>(read(m.bytes)));
  }
  {
    Message m{five_rows()};
    m.put(m.node_nulls(0), std::int64_t{0});
    Read r = read(m.bytes);
    ASSERT_TRUE(std::holds_alternative<BatchRead>(r)) << r.index();
    EXPECT_FALSE(std::get<BatchRead>(r).columns[0].is_null(2));
    EXPECT_EQ(std::get<BatchRead>(r).columns[0].text(2), "");
  }
}

// A schema message's strings, each found as a reader finds it: where its length is, per field name
// and metadata key and value.
std::vector<std::size_t> schema_strings(const Message& m) {
  std::vector<std::size_t> out;
  const std::size_t header = m.header();
  const std::size_t fields = m.follow(m.field(header, 1));
  for (std::uint32_t i = 0; i < m.get<std::uint32_t>(fields); ++i) {
    const std::size_t f = m.follow(fields + 4 + 4 * i);
    out.push_back(m.follow(m.field(f, 0)));
  }
  const std::size_t kvs = m.follow(m.field(header, 2));
  for (std::uint32_t i = 0; i < m.get<std::uint32_t>(kvs); ++i) {
    const std::size_t kv = m.follow(kvs + 4 + 4 * i);
    out.push_back(m.follow(m.field(kv, 0)));
    out.push_back(m.follow(m.field(kv, 1)));
  }
  return out;
}

// A schema is read only as the format writes one: its strings each end in a zero byte (a reader
// that verifies the metadata refuses one that does not, whatever its length says), and its
// batches' bytes are little-endian (a big-endian schema's are not what a reader of them reads).
TEST(IpcStreamTest, ASchemaIsReadOnlyAsTheFormatWritesIt) {
  const std::vector<std::uint8_t> whole =
      schema_message(*test_schema(), {{"velqor.recording", "1"}, {"k", "a longer value"}});
  const auto read_schema = [](const std::vector<std::uint8_t>& bytes) {
    std::size_t used = 0;
    return read_message(bytes, nullptr, used);
  };
  ASSERT_TRUE(std::holds_alternative<SchemaRead>(read_schema(whole)));
  const std::vector<std::size_t> strings = schema_strings(Message{whole});
  ASSERT_EQ(strings.size(), test_schema()->fields.size() + 4);
  for (const std::size_t at : strings) {
    Message m{whole};
    const std::size_t end = at + 4 + m.get<std::uint32_t>(at);
    ASSERT_EQ(m.get<std::uint8_t>(end), 0) << at;
    m.put(end, std::uint8_t{'x'});
    const Read r = read_schema(m.bytes);
    ASSERT_TRUE(std::holds_alternative<BadRead>(r)) << "the string at " << at << ": read as "
                                                    << r.index();
  }
  Message big{whole};
  big.put(big.field(big.header(), 0), std::int16_t{1});  // Endianness::Big
  const Read r = read_schema(big.bytes);
  ASSERT_TRUE(std::holds_alternative<BadRead>(r)) << "read as " << r.index();
  EXPECT_EQ(std::get<BadRead>(r).reason, "its schema is not little-endian");
}

}  // namespace
}  // namespace velqor::arrow::ipc
