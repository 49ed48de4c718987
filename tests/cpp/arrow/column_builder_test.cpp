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

}  // namespace
}  // namespace velqor::arrow
