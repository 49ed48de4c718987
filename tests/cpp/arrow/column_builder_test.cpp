#include "core/arrow/column_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array_view.hpp"

namespace velqor::arrow {
namespace {

using testing::ColumnView;

std::shared_ptr<const Schema> schema_of(std::vector<Field> fields) {
  return std::make_shared<const Schema>(Schema{std::move(fields)});
}

// Room for one row only, so every column grows several times, its bitmap included, with nulls
// on both sides of a growth.
TEST(ColumnBuilder, GrowsPastItsReservationKeepingValuesAndNulls) {
  std::vector<ColumnBuilder> cols;
  cols.emplace_back(DataType::Int32, 1);
  cols.emplace_back(DataType::UInt64, 1);
  cols.emplace_back(DataType::Float64, 1);
  cols.emplace_back(DataType::Utf8, 1, 1);
  constexpr int kRows = 37;
  for (int i = 0; i < kRows; ++i) {
    if (i % 5 == 3) {
      for (auto& c : cols) c.append_null();
      continue;
    }
    cols[0].append_int(-i);
    cols[1].append_uint(std::uint64_t{1} << 40 | static_cast<std::uint64_t>(i));
    cols[2].append_double(i * 0.5);
    cols[3].append_text(std::string(static_cast<std::size_t>(i % 4), 'x'));
  }
  auto batch = finish_batch(schema_of({{"a", DataType::Int32, true},
                                       {"b", DataType::UInt64, true},
                                       {"c", DataType::Float64, true},
                                       {"d", DataType::Utf8, true}}),
                            cols);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->num_rows(), kRows);
  const ArrowArray& a = batch->array();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a.children[k]->null_count, 7) << k;
  ColumnView ints(*a.children[0]), big(*a.children[1]), dbl(*a.children[2]), txt(*a.children[3]);
  for (int i = 0; i < kRows; ++i) {
    const bool null = i % 5 == 3;
    EXPECT_EQ(ints.is_null(i), null) << i;
    EXPECT_EQ(txt.is_null(i), null) << i;
    if (null) {
      EXPECT_EQ(txt.str(i), "");
      continue;
    }
    EXPECT_EQ(ints.i32(i), -i);
    EXPECT_EQ(static_cast<std::uint64_t>(big.i64(i)), std::uint64_t{1} << 40 | i);
    EXPECT_EQ(dbl.f64(i), i * 0.5);
    EXPECT_EQ(txt.str(i), std::string(static_cast<std::size_t>(i % 4), 'x'));
  }
  // Finished builders are empty.
  for (const auto& c : cols) EXPECT_EQ(c.length(), 0u);
}

TEST(ColumnBuilder, ColumnWithoutNullsHasNoBitmap) {
  std::vector<ColumnBuilder> cols;
  cols.emplace_back(DataType::Int64, 4);
  cols[0].append_int(7);
  auto batch = finish_batch(schema_of({{"v", DataType::Int64, false}}), cols);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->array().children[0]->buffers[0], nullptr);
  EXPECT_EQ(batch->array().children[0]->null_count, 0);
}

TEST(ColumnBuilder, ColumnsOfDifferentLengthsAreRefused) {
  std::vector<ColumnBuilder> cols;
  cols.emplace_back(DataType::Int32, 4);
  cols.emplace_back(DataType::Int32, 4);
  cols[0].append_int(1);
  auto batch =
      finish_batch(schema_of({{"a", DataType::Int32, false}, {"b", DataType::Int32, false}}), cols);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind, BatchError::Kind::Invalid);
  EXPECT_EQ(cols[0].length(), 0u);
}

// A column cleared after some rows holds, given more rows, what a fresh one given them holds:
// the same bitmap (none without a null), values and text, whatever the rows before the clear.
TEST(ColumnBuilder, AClearedColumnHoldsWhatAFreshOneDoes) {
  // Each row a character: '.' a null, else a value ('a' + its row) or a text of that character.
  const struct {
    std::string before, after;
  } cases[] = {
      {"a.c.e.g.i", "abcd"},    {"....", "a.c"},         {"abc", "..c"},
      {"a.........k", ".b"},    {"", "a.."},             {"a.c.e.g.i.k.m.o.q", "a.c.e.g.i.k"},
      {"abcdefghij", "abcdefghij"},
  };
  for (const DataType type : {DataType::Int32, DataType::Utf8}) {
    for (const auto& c : cases) {
      auto fill = [&](ColumnBuilder& col, const std::string& rows) {
        for (char ch : rows) {
          if (ch == '.') {
            col.append_null();
          } else if (type == DataType::Utf8) {
            col.append_text(std::string(static_cast<std::size_t>(ch - 'a' + 1), ch));
          } else {
            col.append_int(ch);
          }
        }
      };
      ColumnBuilder reused(type, 4, 4), fresh(type, 4, 4);
      fill(reused, c.before);
      reused.clear();
      fill(reused, c.after);
      fill(fresh, c.after);
      const std::string where = c.before + " then " + c.after;
      const std::size_t n = c.after.size();
      ASSERT_EQ(reused.length(), n) << where;
      EXPECT_EQ(reused.null_count(), fresh.null_count()) << where;
      EXPECT_EQ(reused.validity_data() == nullptr, fresh.validity_data() == nullptr) << where;
      auto bytes = [](const void* p, std::size_t size) {
        return p == nullptr ? std::string()
                            : std::string(static_cast<const char*>(p), size);
      };
      EXPECT_EQ(bytes(reused.validity_data(), (n + 7) / 8),
                bytes(fresh.validity_data(), (n + 7) / 8))
          << where;
      const std::size_t values = type == DataType::Utf8 ? (n + 1) * 4 : n * 4;
      EXPECT_EQ(bytes(reused.values_data(), values), bytes(fresh.values_data(), values)) << where;
      EXPECT_EQ(reused.text_bytes(), fresh.text_bytes()) << where;
      EXPECT_EQ(bytes(reused.text_data(), reused.text_bytes()),
                bytes(fresh.text_data(), fresh.text_bytes()))
          << where;
    }
  }
}

}  // namespace
}  // namespace velqor::arrow
