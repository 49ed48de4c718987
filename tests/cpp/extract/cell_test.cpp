/*
 * Runs the single-cell readers of the decoder over small tables and compares each result with an
 * expected value or the exact error text. Date and right readers return a number or an error, and
 * their tests pass the result through outcome so that both fit in one table of cases. The text
 * reader has no error path in these tests: what it can't turn into text becomes nullopt, and the
 * last test checks what it logs on the way. Rows are built with one cell of interest, plus rows
 * too short to hold it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/dravoq/decode/cell.hpp"
#include "tests/cpp/extract/table_builder.hpp"
#include "tests/cpp/support/log_capture.hpp"

namespace velqor::decode {
namespace {

using namespace testing;  // NOLINT

// The outcome of a reader as one text: the value, or the error's display text.
template <class T>
std::string outcome(const ExtractResult<T>& r) {
  // Dates print as YYYYMMDD numbers and rights as character codes, so a good result can't be
  // mistaken for an error text.
  return r ? std::to_string(*r) : "error: " + r.error().display();
}

TEST(I64ToText, PlainDecimal) {
  EXPECT_EQ(i64_to_text(0), "0");
  EXPECT_EQ(i64_to_text(-42), "-42");
  // One more than the largest int32, so a 32-bit conversion on the way would show.
  EXPECT_EQ(i64_to_text(2147483648), "2147483648");
  // The magnitude of this value doesn't fit in an int64, so code that negates first and then
  // prints would overflow.
  EXPECT_EQ(i64_to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

// A dashed date is combined as year * 10000 + month * 100 + day, so 2024-2-5 gives 20240205
// without zero padding. Years run from 1900 to 2100, and the Gregorian rule makes 2000 a leap year
// but not 1900. A plus sign is accepted before a part, a space is not. 4294967296 is 2^32, which
// would wrap to 0 in 32 bits.
TEST(ParseDateText, DigitAndDashedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20240310", "20240310"},
      {"2024-03-10", "20240310"},
      {"2024-2-5", "20240205"},
      {"+20240310", "20240310"},
      {"2024-+3-+10", "20240310"},
      {"20240229", "20240229"},
      {"20000229", "20000229"},
      {"19000101", "19000101"},
      {"21001231", "21001231"},
      {"19000229", R"(error: invalid date text "19000229" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"20230229", R"(error: invalid date text "20230229" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2101-01-01", R"(error: invalid date text "2101-01-01" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024/02/05", R"(error: invalid date text "2024/02/05" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"240131", R"(error: invalid date text "240131" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"", R"(error: invalid date text "" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"-20240101", R"(error: invalid date text "-20240101" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024-03", R"(error: invalid date text "2024-03" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024-03-10-1",
       R"(error: invalid date text "2024-03-10-1" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024-13-01", R"(error: invalid date text "2024-13-01" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024-4-31", R"(error: invalid date text "2024-4-31" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"2024- 3-10", R"(error: invalid date text "2024- 3-10" (expected YYYY-MM-DD or YYYYMMDD))"},
      {"4294967296", R"(error: invalid date text "4294967296" (expected YYYY-MM-DD or YYYYMMDD))"},
  };
  for (const auto& [text, expected] : cases) {
    // The input is printed on failure because several inputs share the expected value 20240310.
    EXPECT_EQ(outcome(parse_date_text(text)), expected) << text;
  }
}

// 67 and 80 are the character codes of C and P, and a number cell must hold one of them. Texts
// match by exact case. A null cell reads as 0, while an unset cell is a type error. A price is
// refused even where its value, 67 * 10^0, would equal a valid code.
TEST(ReadRightCell, CodesTextsAndRefusals) {
  struct Case {
    V cell;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {text("C"), "67"},
      {text("CALL"), "67"},
      {text("P"), "80"},
      {text("PUT"), "80"},
      {num(67), "67"},
      {num(80), "80"},
      {null(), "0"},
      {text("call"), R"(error: unknown enum variant "call" on field `right`)"},
      {text("PUTS"), R"(error: unknown enum variant "PUTS" on field `right`)"},
      {text(""), R"(error: unknown enum variant "" on field `right`)"},
      {num(99), R"(error: unknown enum variant "99" on field `right`)"},
      {price(67, 10), "error: column 1: expected Number|Text, got Price"},
      {ts(0), "error: column 1: expected Number|Text, got Timestamp"},
      {unset(), "error: column 1: expected Number|Text, got Unset"},
  };
  for (const auto& c : cases) {
    // The cell under test sits behind a filler in column 0, so the "column 1" in the errors shows
    // that the index asked for is the one reported.
    const DataTable t = make_table({"a", "right"}, {{num(0), c.cell}});
    EXPECT_EQ(outcome(read_right_cell(t.row(0), 1)), c.expected) << c.expected;
  }
  // The row has fewer cells than the table has headers, which is reported differently from a cell
  // that is there but unset.
  const DataTable short_row = make_table({"a", "right"}, {{num(0)}});
  EXPECT_EQ(outcome(read_right_cell(short_row.row(0), 1)), "error: column 1: missing cell");
}

// Number cells obey the same calendar rules as date texts, and their errors quote the number as
// text. Null gives 0 but the number 0 is an error, so a result of 0 means no date. 1710054000000
// is 07:00 UTC on 10 March 2024, the moment US Eastern clocks go forward. 4133980800000 is the
// first UTC millisecond of 2101, just past the window.
TEST(ReadDateCell, NumbersTextsAndTimestamps) {
  struct Case {
    V cell;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {num(20240229), "20240229"},
      {num(19000101), "19000101"},
      {num(21001231), "21001231"},
      {text("2024-03-10"), "20240310"},
      {text("20240310"), "20240310"},
      {ts(1710054000000), "20240310"},
      {null(), "0"},
      {num(20230229), R"(error: invalid date text "20230229" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(18991231), R"(error: invalid date text "18991231" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(21010101), R"(error: invalid date text "21010101" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(0), R"(error: invalid date text "0" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(-20240101), R"(error: invalid date text "-20240101" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(4294967296),
       R"(error: invalid date text "4294967296" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(20241301), R"(error: invalid date text "20241301" (expected YYYY-MM-DD or YYYYMMDD))"},
      {num(20240100), R"(error: invalid date text "20240100" (expected YYYY-MM-DD or YYYYMMDD))"},
      {ts(4133980800000),
       "error: timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion "
       "window"},
      {price(20240101, 10), "error: column 0: expected Number|Timestamp|Text, got Price"},
      {unset(), "error: column 0: expected Number|Timestamp|Text, got Unset"},
  };
  for (const auto& c : cases) {
    const DataTable t = make_table({"date"}, {{c.cell}});
    EXPECT_EQ(outcome(read_date_cell(t.row(0), 0)), c.expected) << c.expected;
  }
  const DataTable empty_row = make_table({"date"}, {{}});
  EXPECT_EQ(outcome(read_date_cell(empty_row.row(0), 0)), "error: column 0: missing cell");
}

// A price means value * 10^(type - 10), printed without trailing zeros: 12345 with type 8 is
// 123.45, and -150 with type 9 is -15. Type 0 gives 0 whatever the value. Types outside 0 to 19
// yield nullopt, as do timestamps, nulls and unset cells.
TEST(ReadTextCell, CoercesNumbersAndPricesAndDropsTheRest) {
  struct Case {
    V cell;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {text("SPY"), "SPY"},         {num(-42), "-42"},
      {price(12345, 8), "123.45"},  {price(5, 10), "5"},
      {price(123, 0), "0"},         {price(-150, 9), "-15"},
      {price(3, 19), "3000000000"}, {price(1, 1), "0.000000001"},
      {price(1, 20), std::nullopt}, {price(1, -1), std::nullopt},
      {ts(0), std::nullopt},        {null(), std::nullopt},
      {unset(), std::nullopt},
  };
  for (const auto& c : cases) {
    const DataTable t = make_table({"strike"}, {{c.cell}});
    EXPECT_EQ(read_text_cell(t.row(0), 0, "strike"), c.expected);
  }
  const DataTable empty_row = make_table({"strike"}, {{}});
  EXPECT_EQ(read_text_cell(empty_row.row(0), 0, "strike"), std::nullopt);
}

TEST(ReadTextCell, WarnsOncePerDroppedPriceAndTracesCoercions) {
  // The capture has to exist before the reads, or their events would be missed.
  velqor::testing::LogCapture logs;
  const DataTable t = make_table({"strike"}, {{price(7, 20)}, {num(5)}, {ts(0)}});
  // Row 0 has a price type just past the range, row 1 a number that is coerced, and row 2 a
  // timestamp, which must add no event to any of the three messages counted below.
  for (std::size_t r = 0; r < 3; ++r) read_text_cell(t.row(r), 0, "strike");
  const auto dropped =
      logs.with_message("dropping Price cell with out-of-range price_type from text column");
  // Stops the test here if the count is wrong, because dropped[0] is read next.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, obs::Level::Warn);
  EXPECT_EQ(dropped[0].target, "velqor::dravoq::decode::extract");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"requested", "strike"},
      {"column_kind", "Text"},
      {"price_value", "7"},
      {"price_type", "20"},
      {"error", "price_type 20 outside valid range [0, 19]"}};
  // The fields are compared as an ordered list, so reordering them at the log call fails the test
  // too.
  EXPECT_EQ(dropped[0].fields, fields);
  EXPECT_EQ(logs.with_message("coercing Number cell to string in text column").size(), 1u);
  // The price was dropped, so it must not also be reported as coerced.
  EXPECT_EQ(logs.with_message("coercing Price cell to string in text column").size(), 0u);
}

}  // namespace
}  // namespace velqor::decode
