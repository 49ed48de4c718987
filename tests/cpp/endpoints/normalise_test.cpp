// Parameter checks and rewrites, with the exact texts of their refusals.
#include <gtest/gtest.h>

#include "core/dravoq/endpoints/normalise.hpp"
#include "core/util/date_text.hpp"
#include "tests/cpp/support/grammar_cases.hpp"

namespace velqor::endpoints {
namespace {

// Unwraps a configuration error to its kind's display text, so the tests compare the bare message
// and not the longer text that Error::display() may give. For an error of another sort it returns
// a marker text: the equality then fails with something readable instead of a null pointer being
// followed.
std::string kind_text(const Error& e) {
  const auto* c = e.get<Error::Config>();
  if (!c) return "<not a config error>";
  return c->kind.display();
}

TEST(Normalise, Rights) {
  struct Case {
    std::string in;
    // The empty text can stand for a refusal because no accepted right rewrites to an empty one.
    std::string out;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"C", "call"},
                                         {"c", "call"},
                                         {"Call", "call"},
                                         {"CALL", "call"},
                                         {"P", "put"},
                                         {"put", "put"},
                                         {"Put", "put"},
                                         {"*", "both"},
                                         {"BOTH", "both"},
                                         {"b", ""},
                                         {"calls", ""},
                                         {"**", ""},
                                         {" call", ""},
                                         {"", ""}}) {
    // Matching ignores case but takes the whole text without trimming: "Call" gives "call", while
    // " call" and "calls" are refused. Of the short forms just C, P and * are known, so "b" does
    // not stand for "both".
    auto r = normalize_right(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      // The message quotes the input as it was typed, in its own case and with its blanks.
      EXPECT_EQ(kind_text(r.error()),
                "right: invalid option right: '" + c.in +
                    "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
                    "case-insensitive)");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  // The strict reader gives an enum value instead of a text, and its error is a plain string, so
  // these checks need no kind_text().
  EXPECT_EQ(parse_right_strict("p"), Right::Put);
  // "Both" is a readable right but not a single side. The refusal shows the caller's spelling
  // first and then the word it resolved to.
  EXPECT_EQ(parse_right_strict("Both").error(),
            "option right 'Both' resolves to 'both' but this endpoint requires a single side "
            "(call or put)");
  // A text that reads as no right fails earlier, with the wording of normalize_right() but without
  // the leading "right: " field name.
  EXPECT_TRUE(parse_right_strict("x").error().starts_with("invalid option right: 'x'"));
}

TEST(Normalise, StrikesAndDateTexts) {
  // An absent strike means the whole chain, so the empty text becomes the star.
  EXPECT_EQ(normalize_strike(""), "*");
  EXPECT_EQ(normalize_strike("*"), "*");
  // Other texts pass through untouched, even "abc": this step does not check that a strike is a
  // number.
  for (const char* t : {"0", "abc", "150.5"}) EXPECT_EQ(normalize_strike(t), t);

  EXPECT_TRUE(civil::is_dashed_date("2024-01-05"));
  // Shape alone counts here, four, two and two digits with dashes between; month 99 passes because
  // the calendar is asked elsewhere.
  EXPECT_TRUE(civil::is_dashed_date("2024-99-99"));
  for (const char* t : {"2024-1-5", "20240105", "2024/01/05", "2024-01-05 ", "-2024-01-05"})
    EXPECT_FALSE(civil::is_dashed_date(t)) << t;
  EXPECT_EQ(civil::strip_date_dashes("2024-01-05"), "20240105");
  // Stripping is blind to position and shape. A caller that needs a real date has to test the
  // shape first, as normalize_date_text() is seen to do below.
  EXPECT_EQ(civil::strip_date_dashes("--a-b--"), "ab");
  EXPECT_EQ(civil::normalize_date_text("2024-01-02"), "20240102");
  // Without the full dashed shape the text stays as it is. Stripping it anyway would give
  // "2024102", seven digits that no longer show where the month ends.
  EXPECT_EQ(civil::normalize_date_text("2024-1-02"), "2024-1-02");
  EXPECT_EQ(civil::normalize_date_text("20240102"), "20240102");
}

TEST(Normalise, RequiredDates) {
  // Two refusals, in this order: the shape is judged first, then the calendar. "2024/02/29" is a
  // real day but fails on shape, while "20230229" has the right shape and fails on the calendar.
  const std::string format =
      "endpoint.params: 'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '";
  const std::string range =
      "endpoint.params: 'start_date' is not a valid Gregorian date (year 1900-2100, month 1-12, "
      "day-of-month including 4/100/400 leap rule), got: '";
  struct Case {
    const char* in;
    // Points at one of the two texts above, so a row names its refusal without repeating it.
    const std::string* prefix;  // nullptr: accepted
  };
  for (const Case& c : std::vector<Case>{{"20240229", nullptr},
                                         {"2024-02-29", nullptr},
                                         {"20000229", nullptr},
                                         {"21001231", nullptr},
                                         {"20230229", &range},
                                         {"19000229", &range},
                                         {"18991231", &range},
                                         {"21010101", &range},
                                         {"20240431", &range},
                                         {"20241300", &range},
                                         {"2024-13-01", &range},
                                         {"2024/02/29", &format},
                                         {"2024-2-29", &format},
                                         {"202402290", &format},
                                         {"", &format}}) {
    // The second argument is the parameter name that the message quotes.
    auto s = validate_yyyymmdd(c.in, "start_date");
    if (!c.prefix) {
      EXPECT_TRUE(s.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.in;
    // display() may wrap the message in more text, so it is searched here; the next check holds
    // the bare kind text to equality.
    EXPECT_EQ(s.error().display().find(*c.prefix + c.in + "'") != std::string::npos, true)
        << s.error().display();
    EXPECT_EQ(kind_text(s.error()), *c.prefix + c.in + "'");
  }
}

// The shared table of days, written both ways: the shape decides the reading, the calendar
// decides the answer.
TEST(Normalise, RequiredDatesFollowTheCalendar) {
  for (const auto& c : testing::kCivilDateCases) {
    const std::string compact(c.yyyymmdd);
    const std::string dashed =
        compact.substr(0, 4) + "-" + compact.substr(4, 2) + "-" + compact.substr(6, 2);
    // Both spellings must get the same answer, and a refusal must quote the one that was given: a
    // dashed input keeps its dashes in the message.
    for (const std::string& text : {compact, dashed}) {
      auto s = validate_yyyymmdd(text, "end_date");
      EXPECT_EQ(s.has_value(), c.valid) << text;
      if (!s) {
        EXPECT_EQ(kind_text(s.error()),
                  "endpoint.params: 'end_date' is not a valid Gregorian date (year 1900-2100, "
                  "month 1-12, day-of-month including 4/100/400 leap rule), got: '" +
                      text + "'");
      }
    }
  }
}

TEST(Normalise, SymbolLists) {
  // Splitting trims each piece and drops blank ones, but keeps order and repeats. Removing repeats
  // is a separate step, sort_distinct_symbols().
  EXPECT_EQ(split_symbol_list("AAPL, MSFT ,AAPL"),
            (std::vector<std::string>{"AAPL", "MSFT", "AAPL"}));
  // Blanks inside a symbol survive, so "BRK B" stays one symbol, while the no-break space and the
  // em space at the edges are trimmed like ordinary ones.
  EXPECT_EQ(split_symbol_list("BRK B,\u00a0SPY\u2003"), (std::vector<std::string>{"BRK B", "SPY"}));
  EXPECT_TRUE(split_symbol_list(" , ,").empty());

  std::vector<std::string> v{"MSFT", "aapl", "AAPL", "MSFT"};
  // Sorting is by character code, so capitals come before small letters. "AAPL" and "aapl" count
  // as different symbols and both stay; the second "MSFT" goes.
  sort_distinct_symbols(v);
  EXPECT_EQ(v, (std::vector<std::string>{"AAPL", "MSFT", "aapl"}));

  EXPECT_EQ(*parse_symbol_list("AAPL, MSFT ,AAPL"),
            (std::vector<std::string>{"AAPL", "MSFT", "AAPL"}));
  // A symbol given twice is still a single symbol, because repeats are removed before counting.
  EXPECT_EQ(*parse_single_symbol("AAPL,AAPL"), (std::vector<std::string>{"AAPL"}));

  struct Refusal {
    const char* in;
    // A null text marks an input that must be accepted.
    const char* text;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {",,", "symbol: 'symbol' (\",,\") names no symbol"},
           {"", "symbol: 'symbol' (\"\") names no symbol"},
           {" , ", "symbol: 'symbol' (\" , \") names no symbol"},
           {"\t\"\\", nullptr},
       }) {
    auto l = parse_symbol_list(r.in);
    if (!r.text) {  // a quote and a backslash are symbols, not blanks
      EXPECT_TRUE(l.has_value());
      continue;
    }
    ASSERT_FALSE(l.has_value()) << r.in;
    EXPECT_EQ(kind_text(l.error()), r.text);
  }
  // Quotes, backslashes and control characters of the input are escaped.
  auto esc = parse_symbol_list(",\t,\n");
  ASSERT_FALSE(esc.has_value());
  EXPECT_EQ(kind_text(esc.error()), "symbol: 'symbol' (\",\\t,\\n\") names no symbol");

  auto two = parse_single_symbol("MSFT,AAPL");
  ASSERT_FALSE(two.has_value());
  // The names are listed in sorted order, AAPL before MSFT, although the input had them the other
  // way round.
  EXPECT_EQ(kind_text(two.error()),
            "symbol: 'symbol' names 2 symbols (AAPL,MSFT); this list cannot say which symbol "
            "each value belongs to, so request one symbol at a time");
  // Symbols that differ only in case are two symbols, so this is refused as well.
  auto cases = parse_single_symbol("spy,SPY");
  ASSERT_FALSE(cases.has_value());
  EXPECT_NE(kind_text(cases.error()).find("(SPY,spy)"), std::string::npos);
}

// A time that reads becomes HH:MM:SS.mmm; one that does not goes to the service unchanged.
TEST(Normalise, TimeOfDay) {
  // The table's `ms` is set when the text reads as a time, and it picks the expected result: the
  // canonical form or the original text. The function reports no error, so a caller cannot tell
  // from it that a text did not read.
  for (const auto& c : testing::kTimeOfDayCases)
    EXPECT_EQ(normalize_time_of_day(c.text), c.ms ? c.canonical : c.text) << c.text;
}

}  // namespace
}  // namespace velqor::endpoints
