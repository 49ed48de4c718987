// The option contract behind the Python factory: which texts make a contract, and the exact
// error of the first text that does not.
#include <gtest/gtest.h>

#include <limits>

#include "core/dravoq/endpoints/option_contract.hpp"
#include "tests/cpp/support/grammar_cases.hpp"

namespace velqor::endpoints {
namespace {

// The fields a good contract must carry. The expiration is the date written as one integer, such
// as 20261218, and the strike is in thousandths, so 550 becomes 550'000 and 0.0005 rounds up to 1.
struct Made {
  std::int32_t expiration;
  std::int32_t strike_thousandths;
  bool is_call;
};

struct Case {
  // Shown through SCOPED_TRACE when a check of this row fails.
  const char* what;
  const char* expiration;
  const char* strike;
  const char* right;
  // Decides how the row is judged: when it is present, `error` is not looked at.
  std::optional<Made> made;  // absent: refused with `error`
  // The default lets a row end after `made`; such a refused row expects the text of not_a_day().
  std::string error = {};    // the kind's display text: field + ": " + message; empty: the
                             // not-a-day text of the expiration
};

// Begins with a colon because it is put straight after the quoted expiration.
constexpr const char* kNotADay =
    ": not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid month, day-of-month "
    "including 4/100/400 leap rule)";

// Builds the refusal for digits that read as a number but name no day. It quotes the text as
// given: "2023-02-29" keeps its dashes in the message although they were dropped for reading.
std::string not_a_day(const char* expiration) {
  return std::string("contract.expiration: invalid expiration date ") + expiration + kNotADay;
}

// The expiration loses its dashes, is read as a signed integer and is then held to the calendar:
// "2026-12" becomes 202612, which is no day. The strike is read as a double, scaled by 1000 and
// rounded: 550.0005 gives 550000.5, then 550001, and 0.0004 gives 0.4, then 0, which is not
// positive. The range is judged before the sign, so -2147484 is reported as out of range and -5 as
// not positive. Strike messages print the number that was read, so "1e400" appears as inf and
// "-0.0" as -0.
const Case kCases[] = {
    {"dashed date, call", "2026-12-18", "550", "C", Made{20261218, 550'000, true}},
    {"compact date", "20261218", "550", "call", Made{20261218, 550'000, true}},
    {"a leading zero reads away", "020261218", "550", "Put", Made{20261218, 550'000, false}},
    {"a sign is allowed", "+20261218", "550", "p", Made{20261218, 550'000, false}},
    {"every dash goes, wherever it is", "2026-1218-", "1", "c", Made{20261218, 1'000, true}},
    {"halves round away from zero", "20261218", "550.0005", "C", Made{20261218, 550'001, true}},
    {"half a thousandth is one", "20261218", "0.0005", "C", Made{20261218, 1, true}},
    {"exponent", "20261218", "5.5e2", "C", Made{20261218, 550'000, true}},
    {"leading dot, leading plus", "20261218", "+.5", "C", Made{20261218, 500, true}},
    {"trailing dot", "20261218", "12.", "C", Made{20261218, 12'000, true}},
    {"the largest strike", "20261218", "2147483.647", "C", Made{20261218, 2'147'483'647, true}},
    {"month 13", "20261318", "550", "C", std::nullopt},
    {"a month alone is no date", "2026-12", "550", "C", std::nullopt},
    {"leap day of a common year", "2023-02-29", "550", "C", std::nullopt},
    {"star", "*", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date *: invalid digit found in string"},
    {"empty expiration", "", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date : cannot parse integer from empty string"},
    {"only dashes", "--", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date --: cannot parse integer from empty string"},
    {"a sign alone", "+", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date +: invalid digit found in string"},
    {"too large", "99999999999", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date 99999999999: number too large to fit in target "
     "type"},
    {"overflow is met before the letter", "99999999999x", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date 99999999999x: number too large to fit in "
     "target type"},
    {"blank", " 20261218", "550", "C", std::nullopt,
     "contract.expiration: invalid expiration date  20261218: invalid digit found in string"},
    {"both", "20261218", "550", "both", std::nullopt,
     "right: option right 'both' resolves to 'both' but this endpoint requires a single side "
     "(call or put)"},
    {"star right", "20261218", "550", "*", std::nullopt,
     "right: option right '*' resolves to 'both' but this endpoint requires a single side (call "
     "or put)"},
    {"unreadable right", "20261218", "550", "x", std::nullopt,
     "right: invalid option right: 'x' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
     "case-insensitive)"},
    {"strike under half a thousandth", "20261218", "0.0004", "C", std::nullopt,
     "contract.strike_thousandths: strike 0.0004 must be positive"},
    {"negative strike", "20261218", "-5", "C", std::nullopt,
     "contract.strike_thousandths: strike -5 must be positive"},
    {"negative zero", "20261218", "-0.0", "C", std::nullopt,
     "contract.strike_thousandths: strike -0 must be positive"},
    {"past the range", "20261218", "2147484", "C", std::nullopt,
     "contract.strike_thousandths: strike 2147484 out of i32 range after *1000 scaling"},
    {"below the range", "20261218", "-2147484", "C", std::nullopt,
     "contract.strike_thousandths: strike -2147484 out of i32 range after *1000 scaling"},
    {"no exponent in the message", "20261218", "1e300", "C", std::nullopt,
     "contract.strike_thousandths: strike 1" + std::string(300, '0') +
         " out of i32 range after *1000 scaling"},
    {"too large for a double", "20261218", "1e400", "C", std::nullopt,
     "contract.strike_thousandths: strike inf out of i32 range after *1000 scaling"},
    {"nan", "20261218", "NaN", "C", std::nullopt,
     "contract.strike_thousandths: strike NaN out of i32 range after *1000 scaling"},
    {"infinity", "20261218", "-Infinity", "C", std::nullopt,
     "contract.strike_thousandths: strike -inf out of i32 range after *1000 scaling"},
    {"inf", "20261218", "inf", "C", std::nullopt,
     "contract.strike_thousandths: strike inf out of i32 range after *1000 scaling"},
    {"too small for a double", "20261218", "1e-400", "C", std::nullopt,
     "contract.strike_thousandths: strike 0 must be positive"},
    {"letters", "20261218", "abc", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price abc: invalid float literal"},
    {"empty strike", "20261218", "", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price : cannot parse float from empty string"},
    {"a dot alone", "20261218", ".", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price .: invalid float literal"},
    {"exponent without digits", "20261218", "5e", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price 5e: invalid float literal"},
    {"blank strike", "20261218", "5 ", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price 5 : invalid float literal"},
    {"hex is not decimal", "20261218", "0x10", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price 0x10: invalid float literal"},
    {"a sign alone strike", "20261218", "-", "C", std::nullopt,
     "contract.strike_thousandths: invalid strike price -: invalid float literal"},
    {"only the first failure", "2026-13-01", "abc", "both", std::nullopt},
};

// Gives the message without the wrapping of Error::display(), and a marker text when the error is
// not a configuration error, so that a wrong sort of error fails the comparison instead of
// crashing the test.
std::string kind_text(const Error& e) {
  const auto* c = e.get<Error::Config>();
  return c ? c->kind.display() : "<not a config error>";
}

TEST(OptionContract, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The symbol stays the same in the whole table, because the rows are about the other three
    // texts.
    auto r = make_option_contract("SPY", c.expiration, c.strike, c.right);
    if (c.made) {
      // Stops this test before the contract is read below. The message is built only on failure,
      // which is when an error exists to be displayed.
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->symbol_text(), "SPY");
      EXPECT_EQ(r->sec_type, types::SecType::Option);
      EXPECT_EQ(r->expiration, c.made->expiration);
      // The contract's strike may be absent, and an absent one does not equal a number, so this
      // check also catches a field that was never filled in.
      EXPECT_EQ(r->strike_thousandths, c.made->strike_thousandths);
      EXPECT_EQ(r->is_call, c.made->is_call);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Equality with the full text also proves which failure is reported. In the last row the date,
    // the strike and the right are all wrong, and the expected message is the one about the
    // expiration.
    EXPECT_EQ(kind_text(r.error()), c.error.empty() ? not_a_day(c.expiration) : c.error);
  }
}

// The expiration is judged by the calendar every other date reader uses.
TEST(OptionContract, ExpirationsFollowTheCalendar) {
  for (const auto& d : testing::kCivilDateCases) {
    // A string of its own gives not_a_day() the terminated text it needs.
    const std::string text(d.yyyymmdd);
    // Strike and right are known to be good, so the outcome depends on the day alone.
    auto r = make_option_contract("SPY", text, "1", "C");
    EXPECT_EQ(r.has_value(), d.valid) << text;
    if (!r) {
      EXPECT_EQ(kind_text(r.error()), not_a_day(text.c_str()));
    }
  }
}

TEST(OptionContract, SymbolIsTakenAsGivenAndShared) {
  auto r = make_option_contract(" spy ", "20261218", "1", "C");
  ASSERT_TRUE(r.has_value());
  // The blanks and small letters stay. The factory does not trim or change case, so a caller who
  // wants a tidy symbol has to tidy it first.
  EXPECT_EQ(r->symbol_text(), " spy ");
  types::Contract copy = *r;
  // Copying a contract shares the symbol text instead of allocating it again. The text is const,
  // so one copy cannot change it under another.
  EXPECT_EQ(copy.symbol.get(), r->symbol.get());
  EXPECT_EQ(copy, *r);
  // The contract was made from "C", so this makes the copy a put and leaves it different in that
  // field only.
  copy.is_call = false;
  EXPECT_NE(copy, *r);
  types::Contract other = *r;
  // A new string with the same letters at another address: equality must compare the texts, not
  // the pointers.
  other.symbol = std::make_shared<const std::string>(" spy ");
  EXPECT_EQ(other, *r);  // equal texts, not the same text object
  other.strike_thousandths.reset();
  EXPECT_NE(other, *r);  // an absent field equals only an absent one
  other.symbol.reset();
  // Puts the strike back, so the missing symbol is the one difference left for the next check.
  other.strike_thousandths = r->strike_thousandths;
  EXPECT_NE(other, *r);
  // With no symbol object at all, symbol_text() answers with an empty text and does not follow the
  // null pointer.
  EXPECT_EQ(other.symbol_text(), "");
}

// Holds the names to their exact capital letters, including the one for a type that is not known.
TEST(SecType, Names) {
  EXPECT_EQ(types::sec_type_name(types::SecType::Unknown), "UNKNOWN");
  EXPECT_EQ(types::sec_type_name(types::SecType::Stock), "STOCK");
  EXPECT_EQ(types::sec_type_name(types::SecType::Option), "OPTION");
  EXPECT_EQ(types::sec_type_name(types::SecType::Index), "INDEX");
  EXPECT_EQ(types::sec_type_name(types::SecType::Rate), "RATE");
}

}  // namespace
}  // namespace velqor::endpoints
