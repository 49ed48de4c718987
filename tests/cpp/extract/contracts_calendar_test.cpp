/*
 * Checks the two decoders that turn a wire table into option contracts and calendar days. Tables
 * are built in memory with make_table and its cell helpers, decoded, then compared with a full
 * list of rows or with the exact error text. The failure tests start from good rows and spoil
 * single cells, so the expected message also pins down how each bad value is described.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dravoq/decode/calendar.hpp"
#include "core/dravoq/decode/extract.hpp"
#include "tests/cpp/extract/table_builder.hpp"

namespace velqor::decode {
namespace {

using namespace testing;  // NOLINT
using Strings = std::vector<std::string>;
using Rows = std::vector<std::vector<V>>;

// Column numbers in the cases below follow this order: 0 root, 1 expiration, 2 strike, 3 right.
const Strings kContractHeaders = {"root", "expiration", "strike", "right"};

// A price cell stands for its value times ten to the power of its type minus 10, so price(415000,
// 7) is 415000 / 1000 = 415, while type 0 reads as zero. A null root becomes an empty string and a
// null right becomes 0.
TEST(OptionContracts, ReadsEveryCellKind) {
  const DataTable t =
      make_table(kContractHeaders, {{text("SPY"), num(20240229), price(415000, 7), text("CALL")},
                                    {text("QQQ"), text("2024-01-19"), num(400000), num(80)},
                                    {null(), text("20240119"), price(5, 0), null()},
                                    {text(" spy "), num(20000229), price(415, 10), text("P")}});
  auto rows = extract_option_contracts(t);
  ASSERT_TRUE(rows) << rows.error().display();
  // The root keeps its spaces and lower case. 20000229 is valid because 400 divides 2000, which
  // makes it a leap year.
  const TickVec<OptionContract> expected = {
      {"SPY", 20240229, 415.0, kRightCall},
      {"QQQ", 20240119, 400000.0, kRightPut},
      {"", 20240119, 0.0, 0},
      {" spy ", 20000229, 415.0, kRightPut},
  };
  EXPECT_EQ(*rows, expected);
}

// A symbol header stands in for root, and the other three columns may be absent.
TEST(OptionContracts, SymbolHeaderAndMissingOptionalColumns) {
  auto by_symbol =
      extract_option_contracts(make_table({"symbol", "expiration", "strike", "right"},
                                          {{text("SPY"), num(20240119), num(400), text("C")}}));
  ASSERT_TRUE(by_symbol);
  EXPECT_EQ((*by_symbol)[0], (OptionContract{"SPY", 20240119, 400.0, kRightCall}));

  auto root_only = extract_option_contracts(make_table({"root"}, {{text("SPY")}}));
  ASSERT_TRUE(root_only);
  EXPECT_EQ((*root_only)[0], (OptionContract{"SPY", 0, 0.0, 0}));

  // The lack of a root column is an error for a table with rows but not for an empty one.
  auto no_rows = extract_option_contracts(make_table({"expiration"}, {}));
  ASSERT_TRUE(no_rows);
  EXPECT_TRUE(no_rows->empty());
  EXPECT_EQ(error_text(extract_option_contracts(
                make_table({"expiration", "strike"}, {{num(20240119), num(1)}}))),
            "required column `root` missing from 1-row DataTable; available headers: "
            "expiration,strike");
}

TEST(OptionContracts, FirstBadCellInRowOrderWithoutHeaderNames) {
  const std::vector<V> good = {text("SPY"), num(20240119), num(400), text("C")};
  struct Case {
    std::size_t column;
    V cell;
    std::string error;
  };
  // A bad date is quoted as text even when the cell is a number. 20240230 names a day that does
  // not exist, and 2100 is no leap year since 400 does not divide it. Right matches by case, and
  // 81 is one past the put code 80.
  const std::vector<Case> cases = {
      {1, num(20240230), R"(invalid date text "20240230" (expected YYYY-MM-DD or YYYYMMDD))"},
      {1, num(21000229), R"(invalid date text "21000229" (expected YYYY-MM-DD or YYYYMMDD))"},
      {1, num(18991231), R"(invalid date text "18991231" (expected YYYY-MM-DD or YYYYMMDD))"},
      {1, num(20241301), R"(invalid date text "20241301" (expected YYYY-MM-DD or YYYYMMDD))"},
      {1, num(-1), R"(invalid date text "-1" (expected YYYY-MM-DD or YYYYMMDD))"},
      {1, ts(0), "column 1: expected Number|Text, got Timestamp"},
      {1, unset(), "column 1: expected Number|Text, got Unset"},
      {2, price(1, 20), "invalid price_type 20 (expected 0..=19)"},
      {2, price(1, -3), "invalid price_type -3 (expected 0..=19)"},
      {2, text("400"), "column 2: expected Price|Number, got Text"},
      {3, text("call"), R"(unknown enum variant "call" on field `right`)"},
      {3, num(81), R"(unknown enum variant "81" on field `right`)"},
      {3, price(67, 10), "column 3: expected Number|Text, got Price"},
      {0, num(5), "column 0: expected Text, got Number"},
      {0, unset(), "column 0: expected Text, got Unset"},
  };
  for (const auto& c : cases) {
    // Row 4 holds the bad cell; row 5 a bad root, which comes later in row order although its
    // column comes first.
    Rows rows = repeat(6, good);
    rows[4][c.column] = c.cell;
    rows[5][0] = num(9);
    EXPECT_EQ(error_text(extract_option_contracts(make_table(kContractHeaders, rows))), c.error);
  }
  Rows short_rows = repeat(2, good);
  // Cuts the second row down to root and expiration, so the read of strike at column 2 finds no
  // cell.
  short_rows[1].resize(2);
  EXPECT_EQ(error_text(extract_option_contracts(make_table(kContractHeaders, short_rows))),
            "column 2: missing cell");
}

TEST(CalendarDays, RowsFromTextsNumbersAndNulls) {
  const Strings h = {"date", "type", "open", "close"};
  // Dates arrive as text with or without dashes, as a number and as a timestamp.
  auto rows = decode_calendar_days(
      make_table(h, {{text("2024-12-25"), text("full_close"), null(), null()},
                     {num(20240704), text("open"), text("09:30:00"), text("16:00:00")},
                     {ts(1710537300000), text("early_close"), num(34200000), num(86400000)},
                     {text("20240229"), text("weekend"), text("9:30:0"), text("23:59:59")}}));
  ASSERT_TRUE(rows) << rows.error().display();
  // Times are milliseconds of the day: 09:30:00 is (9 * 3600 + 30 * 60) * 1000 = 34200000.
  // One-digit parts such as 9:30:0 pass.
  const TickVec<CalendarDay> expected = {
      {20241225, 0, 0, CalendarStatus::FullClose},
      {20240704, 34200000, 57600000, CalendarStatus::Open},
      {20240315, 34200000, 86400000, CalendarStatus::EarlyClose},
      {20240229, 34200000, 86399000, CalendarStatus::Weekend},
  };
  EXPECT_EQ(*rows, expected);

  auto on_date =
      decode_calendar_days(make_table({"type", "open", "close"}, {{text("open"), num(1), num(2)}}));
  ASSERT_TRUE(on_date);
  EXPECT_EQ((*on_date)[0], (CalendarDay{0, 1, 2, CalendarStatus::Open}));
}

TEST(CalendarDays, Failures) {
  const Strings h = {"date", "type", "open", "close"};
  const std::vector<V> good = {num(20240704), text("open"), num(1), num(2)};
  struct Case {
    std::size_t column;
    V cell;
    std::string error;
  };
  // The end of the day is accepted above as the number 86400000 but refused here as the text
  // 24:00:00. 5000000000 does not fit 32 bits, so it gets the overflow message instead of the time
  // message. Null is refused for type although open and close take it.
  const std::vector<Case> cases = {
      {1, text("Open"), R"(unknown enum variant "Open" on field `calendar.type`)"},
      {1, text(""), R"(unknown enum variant "" on field `calendar.type`)"},
      {1, null(), "column 1: expected Text, got Null"},
      {1, num(0), "column 1: expected Text, got Number"},
      {2, text("09:30"), R"(invalid time text "09:30" (expected HH:MM:SS))"},
      {2, text("24:00:00"), R"(invalid time text "24:00:00" (expected HH:MM:SS))"},
      {2, text("12:60:00"), R"(invalid time text "12:60:00" (expected HH:MM:SS))"},
      {2, text("-1:00:00"), R"(invalid time text "-1:00:00" (expected HH:MM:SS))"},
      {2, num(86400001), R"(invalid time text "86400001" (expected HH:MM:SS))"},
      {2, num(-1), R"(invalid time text "-1" (expected HH:MM:SS))"},
      {3, num(5000000000), "integer overflow: int64 5000000000 does not fit i32"},
      {3, ts(0), "column 3: expected Text|Number, got Timestamp"},
      {3, price(1, 10), "column 3: expected Text|Number, got Price"},
      {0, num(20240230), R"(invalid date text "20240230" (expected YYYY-MM-DD or YYYYMMDD))"},
      {0, text("2024/02/05"),
       R"(invalid date text "2024/02/05" (expected YYYY-MM-DD or YYYYMMDD))"},
      {0, text("19000229"), R"(invalid date text "19000229" (expected YYYY-MM-DD or YYYYMMDD))"},
      {0, ts(4133980800000),
       "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion "
       "window"},
      {0, price(1, 10), "column 0: expected Number|Timestamp|Text, got Price"},
  };
  for (const auto& c : cases) {
    // Puts the bad cell in the second row, so decoding has to get past a good row first.
    Rows rows = {good, good};
    rows[1][c.column] = c.cell;
    EXPECT_EQ(error_text(decode_calendar_days(make_table(h, rows))), c.error) << c.error;
  }
  EXPECT_EQ(error_text(decode_calendar_days(
                make_table({"date", "open", "close"}, repeat(3, {num(1), num(1), num(1)})))),
            "required column `type` missing from 3-row DataTable; available headers: "
            "date,open,close");
  auto none = decode_calendar_days(make_table({"date", "open", "close"}, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The type header exists but the row has one cell, so the message is about the cell and not the
  // column.
  EXPECT_EQ(error_text(decode_calendar_days(make_table({"date", "type"}, {{num(20240704)}}))),
            "column 1: missing cell");
}

}  // namespace
}  // namespace velqor::decode
