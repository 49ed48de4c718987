// The grammar a request is held to before anything is sent: days of the calendar, times of the
// day, symbols, and ranges that do not end before they start, as check_grammar() refuses them after prepare().
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"

namespace velqor::endpoints {
namespace {

struct Case {
  const char* endpoint;
  std::vector<std::pair<const char*, std::string>> set;
  const char* refusal;  // nullptr: taken
};

const Case kCases[] = {
    // Days: the calendar's, leap days by the 4/100/400 rule, in either form.
    {"stock_history_trade", {{"date", "20240229"}}, nullptr},
    {"stock_history_trade", {{"date", "2000-02-29"}}, nullptr},
    {"stock_history_trade",
     {{"date", "20240230"}},
     "'date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including "
     "4/100/400 leap rule), got: '20240230'"},
    {"stock_history_trade", {{"date", "19000229"}}, "'date' is not a valid Gregorian date"},
    {"stock_history_trade", {{"date", "99999999"}}, "'date' is not a valid Gregorian date"},
    {"stock_history_trade", {{"date", "2024-13-01"}}, "'date' is not a valid Gregorian date"},
    {"stock_history_trade",
     {{"date", "today"}},
     "'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: 'today'"},
    {"stock_history_trade", {{"date", ""}}, "'date' must be 'YYYYMMDD'"},
    {"stock_history_trade",
     {{"date", "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94\xef\xbc\x90\xef\xbc\x91\xef\xbc"
               "\x90\xef\xbc\x92"}},
     "'date' must be 'YYYYMMDD'"},
    {"stock_history_trade",
     {{"start_date", "20240102"}, {"end_date", "20240231"}},
     "'end_date' is not a valid Gregorian date"},
    // A range of days: its end may be its start, never before it.
    {"stock_history_trade", {{"start_date", "20240102"}, {"end_date", "2024-01-02"}}, nullptr},
    {"stock_history_trade",
     {{"start_date", "2024-01-05"}, {"end_date", "20240102"}},
     "the range ends before it starts: 'end_date' (20240102) is before 'start_date' "
     "(2024-01-05)"},
    // Times of the day: 00:00 to 23:59:59.999, or milliseconds below a day.
    {"stock_history_trade",
     {{"date", "20240102"}, {"start_time", "00:00"}, {"end_time", "23:59:59.999"}},
     nullptr},
    {"stock_history_trade",
     {{"date", "20240102"}, {"start_time", "0"}, {"end_time", "86399999"}},
     nullptr},
    {"stock_history_trade",
     {{"date", "20240102"}, {"start_time", "25:00"}},
     "'start_time' must be a time of day from 00:00 to 23:59:59.999 (HH:MM, HH:MM:SS, "
     "HH:MM:SS.mmm or milliseconds since midnight), got: \"25:00\""},
    {"stock_history_trade",
     {{"date", "20240102"}, {"end_time", "86400000"}},
     "'end_time' must be a time of day"},
    {"stock_history_trade", {{"date", "20240102"}, {"end_time", "09:60"}}, "'end_time' must be"},
    {"stock_history_trade", {{"date", "20240102"}, {"start_time", "9am"}}, "'start_time' must"},
    {"stock_at_time_trade", {{"time_of_day", "24:00"}}, "'time_of_day' must be a time of day"},
    // A window of times: its end may be its start, never before it.
    {"stock_history_trade",
     {{"date", "20240102"}, {"start_time", "10:00"}, {"end_time", "10:00:00.000"}},
     nullptr},
    {"stock_history_trade",
     {{"date", "20240102"}, {"start_time", "17:00"}},
     "the range ends before it starts: 'end_time' (16:00:00) is before 'start_time' (17:00)"},
    // Symbols: not empty, no control character, digits 0-9 only.
    {"stock_history_trade", {{"symbol", ""}, {"date", "20240102"}},
     "'symbol' is empty: give a symbol, such as AAPL"},
    {"stock_history_trade", {{"symbol", "AA\aPL"}, {"date", "20240102"}},
     "'symbol' \"AA\\u{7}PL\" holds the control character U+0007: a symbol is printable text"},
    {"stock_history_trade", {{"symbol", "AAPL\xc2\x85"}, {"date", "20240102"}},
     "holds the control character U+0085"},
    {"stock_history_trade", {{"symbol", "BRK\xef\xbc\x91"}, {"date", "20240102"}},
     "holds the digit U+FF11, which is not one of 0-9: write its digits as ASCII"},
    {"stock_history_trade", {{"symbol", "BRK.B"}, {"date", "20240102"}}, nullptr},
    {"stock_history_trade", {{"symbol", "\xc3\x9c" "BER"}, {"date", "20240102"}}, nullptr},
    {"stock_list_dates", {{"symbol", "AAPL,\tMSFT "}}, nullptr},  // the list trims white space
    {"stock_list_dates", {{"symbol", "AAPL,MS\tFT"}}, "holds the control character U+0009"},
    {"stock_list_dates", {{"symbol", "AAPL,M\x01SFT"}}, "holds the control character U+0001"},
    {"option_list_strikes", {{"symbol", "SP\xd9\xa3"}}, "holds the digit U+0663"},
};

TEST(RequestGrammar, RefusesWhatTheServiceNeverTakesAndTakesTheRest) {
  for (const Case& c : kCases) {
    const EndpointSpec* found = find_endpoint(c.endpoint);
    ASSERT_NE(found, nullptr) << c.endpoint;
    const EndpointSpec& e = *found;
    RequestBuilder b(e);
    // Every required parameter a value that reads, then the case's own.
    for (const ParamUse& u : e.params) {
      if (u.presence != Presence::Required) continue;
      std::string v = u.param == Param::Symbol        ? "AAPL"
                      : u.param == Param::RequestType ? "TRADE"
                      : u.param == Param::TimeOfDay   ? "09:30"
                                                      : "20240102";
      ASSERT_TRUE(b.set(u.param, v).has_value());
    }
    for (const auto& [name, value] : c.set) ASSERT_TRUE(b.set(name, value).has_value()) << name;
    const std::string where = std::string(c.endpoint) + " " + c.set.front().second;
    // prepare() alone sends what it rewrote; the grammar is what the command asks after it.
    auto prepared = prepare(b);
    Status p = prepared ? check_grammar(b, *prepared) : Status(std::unexpected(prepared.error()));
    if (!c.refusal) {
      EXPECT_TRUE(p.has_value()) << where << ": " << p.error().display();
      continue;
    }
    ASSERT_FALSE(p.has_value()) << where;
    EXPECT_NE(p.error().display().find("endpoint.params: "), std::string::npos) << where;
    EXPECT_NE(p.error().display().find(c.refusal), std::string::npos)
        << where << ": " << p.error().display();
  }
}

}  // namespace
}  // namespace velqor::endpoints
