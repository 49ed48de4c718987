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

std::string bytes_of(const void* p, std::size_t size) {
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), size);
}

// What a column holds, bitmap and values as bytes, for comparing two built different ways.
struct Held {
  std::size_t length;
  std::int64_t nulls;
  bool bitmap;
  std::string validity, values, text;
  bool operator==(const Held&) const = default;
};
Held held(const ColumnBuilder& c) {
  const std::size_t n = c.length();
  const std::size_t width = c.type() == DataType::Int32 || c.type() == DataType::Utf8 ? 4 : 8;
  return {n,
          c.null_count(),
          c.validity_data() != nullptr,
          bytes_of(c.validity_data(), (n + 7) / 8),
          bytes_of(c.values_data(), (c.type() == DataType::Utf8 ? n + 1 : n) * width),
          bytes_of(c.text_data(), c.text_bytes())};
}

// Appends one row per character: '.' a null, else a value (the character's code) or, in a text
// column, a text of that character as long as its place in the alphabet.
void fill(ColumnBuilder& col, const std::string& rows) {
  for (char ch : rows) {
    if (ch == '.') {
      col.append_null();
    } else if (col.type() == DataType::Utf8) {
      col.append_text(std::string(static_cast<std::size_t>(ch - 'a' + 1), ch));
    } else {
      col.append_int(ch);
    }
  }
}

// A column cleared after some rows holds, given more rows, what a fresh one given them holds:
// the same bitmap (none without a null), values and text, whatever the rows before the clear.
TEST(ColumnBuilder, AClearedColumnHoldsWhatAFreshOneDoes) {
  // Each row a character, as fill() takes them.
  const struct {
    std::string before, after;
  } cases[] = {
      {"a.c.e.g.i", "abcd"},    {"....", "a.c"},         {"abc", "..c"},
      {"a.........k", ".b"},    {"", "a.."},             {"a.c.e.g.i.k.m.o.q", "a.c.e.g.i.k"},
      {"abcdefghij", "abcdefghij"},
  };
  for (const DataType type : {DataType::Int32, DataType::Utf8}) {
    for (const auto& c : cases) {
      ColumnBuilder reused(type, 4, 4), fresh(type, 4, 4);
      fill(reused, c.before);
      reused.clear();
      fill(reused, c.after);
      fill(fresh, c.after);
      EXPECT_TRUE(held(reused) == held(fresh))
          << static_cast<int>(type) << ": " << c.before << " then " << c.after;
    }
  }
}

// Nulls appended many at once hold what as many appended one by one hold, wherever they begin in
// the bitmap's bytes, with and without a bitmap before them, across a growth, and with values
// after them.
TEST(ColumnBuilder, ManyNullsAtOnceAreAsManyNullsOneByOne) {
  const struct {
    std::string before;  // '.' a null, else a value
    std::size_t nulls;
    std::string after;
  } cases[] = {
      {"", 0, "a"},          {"", 1, ""},         {"", 8, "ab"},       {"", 20, "a.c"},
      {"a", 7, "b"},         {"abcdefg", 1, "h"}, {"abcdefgh", 9, ""}, {"a.c", 64, "d"},
      {"abcdefghi", 65, "."}, {"abcde", 3, "f"},  {".", 16, ""},       {"abcdefghijklm", 30, "n"},
  };
  for (const DataType type :
       {DataType::Int32, DataType::Int64, DataType::Float64, DataType::UInt64, DataType::Utf8}) {
    for (const auto& c : cases) {
      // Room for two rows: the nulls make the columns grow.
      ColumnBuilder at_once(type, 2, 2), one_by_one(type, 2, 2);
      fill(at_once, c.before);
      fill(one_by_one, c.before);
      at_once.append_nulls(c.nulls);
      for (std::size_t i = 0; i < c.nulls; ++i) one_by_one.append_null();
      fill(at_once, c.after);
      fill(one_by_one, c.after);
      EXPECT_TRUE(held(at_once) == held(one_by_one))
          << static_cast<int>(type) << ": " << c.before << " " << c.nulls << " " << c.after;
    }
  }
}

// Rows appended many at once from cells and a bitmap built by the caller hold what the same rows
// appended one by one hold, for every type: runs shorter than, as long as and longer than a word
// of the bitmap, wherever they begin in its bytes, all null, all valid, with and without a bitmap
// before them, across a growth, after a clear, and with rows after them.
TEST(ColumnBuilder, ManyCellsAtOnceAreTheCellsOneByOne) {
  const std::string word(64, 'a'), odd = "a.c..f.hi.k", nulls(70, '.');
  const struct {
    std::string before;  // as fill() takes them
    bool cleared;        // the `before` rows appended, then the column cleared
    std::string cells;   // appended at once: '.' a null, else a value
    std::string after;
  } cases[] = {
      {"", false, "", "a"},
      {"", false, "a", ""},
      {"", false, "abc", "."},
      {"", false, ".", "b"},
      {"ab", false, odd + odd + odd + odd + odd + odd, "z"},
      {"abc", false, word, "."},
      {"a.c", false, word + "b", "c"},
      {"", false, word + word, "a"},
      {"abcde", false, "." + word + word.substr(1) + ".", ""},
      {"abcdefg", false, nulls, "a"},
      {"abcdefgh", false, nulls + nulls, ""},
      {"a..", true, word + odd, "b"},
      {std::string(20, '.'), true, word, ""},
      {"abcdefghijkl", true, odd + nulls, "."},
  };
  for (const DataType type :
       {DataType::Int32, DataType::Int64, DataType::Float64, DataType::UInt64, DataType::Utf8}) {
    for (const auto& c : cases) {
      // Room for two rows: the cells make the columns grow.
      ColumnBuilder at_once(type, 2, 2), one_by_one(type, 2, 2);
      fill(at_once, c.before);
      if (c.cleared) {
        at_once.clear();
      } else {
        fill(one_by_one, c.before);
      }
      fill(one_by_one, c.cells);
      const std::size_t n = c.cells.size();
      std::vector<std::uint64_t> valid((n + 63) / 64);
      std::vector<std::string> texts(n);
      std::vector<std::string_view> views(n);
      std::vector<std::int32_t> i32(n);
      std::vector<std::int64_t> i64(n);
      std::vector<double> f64(n);
      std::size_t null_count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const char ch = c.cells[i];
        if (ch == '.') {
          ++null_count;
          continue;
        }
        valid[i / 64] |= std::uint64_t{1} << (i % 64);
        texts[i] = std::string(static_cast<std::size_t>(ch - 'a' + 1), ch);
        views[i] = texts[i];
        i32[i] = ch;
        i64[i] = ch;
        f64[i] = ch;
      }
      if (type == DataType::Utf8) {
        at_once.append_texts(views.data(), valid.data(), n, null_count);
      } else {
        const void* values = type == DataType::Int32     ? static_cast<const void*>(i32.data())
                             : type == DataType::Float64 ? static_cast<const void*>(f64.data())
                                                         : static_cast<const void*>(i64.data());
        at_once.append_cells(values, valid.data(), n, null_count);
      }
      fill(at_once, c.after);
      fill(one_by_one, c.after);
      EXPECT_TRUE(held(at_once) == held(one_by_one))
          << static_cast<int>(type) << ": " << c.before << (c.cleared ? " cleared" : "") << " "
          << c.cells << " " << c.after;
    }
  }
}

}  // namespace
}  // namespace velqor::arrow
