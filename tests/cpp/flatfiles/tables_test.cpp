// The tables of the flat-file subsystem against the values the service defines, written out here
// independently of the tables themselves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "core/flatfiles/column_table.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/flatfiles/method_table.hpp"
#include "core/flatfiles/request.hpp"
#include "core/kovra/types/disconnect_reason.hpp"

namespace velqor::flatfiles {
namespace {

TEST(Tables, SecurityAndRequestTypes) {
  const std::map<std::string, std::pair<int, std::string>> sec = {
      {"OPTION", {0, "option"}}, {"STOCK", {1, "stock"}}, {"INDEX", {2, "index"}}};
  // The size check catches a row added or dropped, while at() throws on a name the map lacks,
  // which also fails the test.
  ASSERT_EQ(std::size(kSecTypes), sec.size());
  for (const SecTypeRow& r : kSecTypes) {
    EXPECT_EQ(static_cast<int>(r.value), sec.at(std::string(r.name)).first) << r.name;
    EXPECT_EQ(r.text, sec.at(std::string(r.name)).second) << r.name;
  }
  // These numbers go out after REQ= in the request text, such as 1 for EOD and 207 for
  // TRADE_QUOTE, so changing one changes what is asked for.
  const std::map<std::string, std::pair<std::uint32_t, std::string>> req = {
      {"EOD", {1, "eod"}},       {"QUOTE", {101, "quote"}},  {"OPEN_INTEREST", {103, "open_interest"}},
      {"OHLC", {104, "ohlc"}},   {"TRADE", {201, "trade"}},  {"TRADE_QUOTE", {207, "trade_quote"}}};
  ASSERT_EQ(std::size(kReqTypes), req.size());
  for (const ReqTypeRow& r : kReqTypes) {
    EXPECT_EQ(req_code(r.value), req.at(std::string(r.name)).first) << r.name;
    EXPECT_EQ(r.text, req.at(std::string(r.name)).second) << r.name;
  }
}

// All eighteen pairs: exactly five are served, and the check names the pair it refuses.
TEST(Tables, ServedDatasets) {
  // INDEX appears in no served pair, and QUOTE, OHLC and TRADE are served for no security type,
  // although all of them have table rows and parse.
  const std::set<std::pair<std::string, std::string>> served = {{"OPTION", "EOD"},
                                                                {"OPTION", "OPEN_INTEREST"},
                                                                {"OPTION", "TRADE_QUOTE"},
                                                                {"STOCK", "EOD"},
                                                                {"STOCK", "TRADE_QUOTE"}};
  int pairs = 0;
  for (const SecTypeRow& s : kSecTypes) {
    for (const ReqTypeRow& r : kReqTypes) {
      ++pairs;
      const bool want = served.contains({std::string(s.name), std::string(r.name)});
      EXPECT_EQ(is_served(s.value, r.value), want) << s.name << " " << r.name;
      // The yes-or-no lookup and the check that builds an error must agree on each pair, or a
      // caller could be told a pair is served and then be refused.
      const Status checked = validate_dataset(s.value, r.value);
      EXPECT_EQ(checked.has_value(), want);
      if (!want) {
        // The message uses the lower-case text column, not the upper-case name, and the display
        // carries the message twice: in the parentheses and after the colon.
        EXPECT_EQ(checked.error().display(),
                  fmt::format("configuration error (flatfiles.dataset: flat-file service does "
                              "not serve {} {}): flatfiles.dataset: flat-file service does not "
                              "serve {} {}",
                              s.text, r.text, s.text, r.text));
      }
    }
  }
  // Three security types times six request types; a smaller count would mean that part of the grid
  // went unchecked.
  EXPECT_EQ(pairs, 18);
}

TEST(Tables, ColumnVocabulary) {
  // Assigned codes and their names; every other code of 0..244 is unknown.
  const std::map<int, std::string> names = {
      {0, "date"},           {1, "ms_of_day"},       {2, "correction"},
      {4, "price_type"},     {5, "ms_of_day2"},      {101, "bid_size"},
      {102, "bid_exchange"}, {103, "bid"},           {104, "bid_condition"},
      {105, "ask_size"},     {106, "ask_exchange"},  {107, "ask"},
      {108, "ask_condition"}, {111, "midpoint"},     {112, "vwap"},
      {113, "qwap"},         {114, "wap"},           {121, "open_interest"},
      {131, "sequence"},     {132, "size"},          {133, "condition"},
      {134, "price"},        {135, "exchange"},      {136, "condition_flags"},
      {137, "price_flags"},  {138, "volume_type"},   {139, "records_back"},
      {141, "volume"},       {142, "count"},         {191, "open"},
      {192, "high"},         {193, "low"},           {194, "close"},
      {195, "net_change"},   {201, "implied_vol"},   {202, "bid_implied_vol"},
      {203, "ask_implied_vol"}, {204, "underlying_price"}, {205, "iv_error"},
      {241, "ext_condition1"}, {242, "ext_condition2"}, {243, "ext_condition3"},
      {244, "ext_condition4"}};
  // The names whose values are price-scaled. The volatilities and iv_error belong to them; sizes,
  // counts, volumes and price_type do not.
  const std::set<std::string> priced = {"bid",         "ask",        "midpoint",        "vwap",
                                        "qwap",        "wap",        "price",           "open",
                                        "high",        "low",        "close",           "net_change",
                                        "implied_vol", "bid_implied_vol", "ask_implied_vol",
                                        "underlying_price", "iv_error"};
  // A set silently merges a name entered twice, so the count guards the list itself.
  ASSERT_EQ(priced.size(), 17u);
  int kinds_seen = 0;
  // Runs one past each end of the assigned codes, so -1 and 245 test the edges of the lookup.
  for (int code = -1; code <= 245; ++code) {
    const ColumnKind kind = column_kind(code);
    const auto it = names.find(code);
    if (it == names.end()) {
      EXPECT_EQ(kind, kUnknownKind) << code;
      // The unknown kind has no name of its own, so the code is needed to make one: 3 gives
      // "unknown_3". This keeps two unknown columns apart.
      EXPECT_EQ(column_name(kind, code), "unknown_" + std::to_string(code));
      EXPECT_FALSE(is_price_scaled(kind));
      continue;
    }
    ++kinds_seen;
    EXPECT_EQ(column_name(kind, code), it->second) << code;
    // For a known kind the code plays no part, so even 999 yields the proper name.
    EXPECT_EQ(column_name(kind, 999), it->second) << "the name ignores the code";
    EXPECT_EQ(is_price_scaled(kind), priced.contains(it->second)) << it->second;
  }
  // Shows that the loop reached each of the 43 names; a name with a code outside the range would
  // be missed and lower the count.
  EXPECT_EQ(kinds_seen, 43);
  EXPECT_EQ(column_kind(0), 0);
  EXPECT_EQ(column_kind(4), kPriceTypeKind);
  // Kinds are numbered apart from codes: code 244 has kind 42, the last of 43 when counting from
  // 0.
  EXPECT_EQ(column_kind(244), 42);
  EXPECT_EQ(column_name(kUnknownKind, 250), "unknown_250");
  EXPECT_EQ(column_name(kUnknownKind, -1), "unknown_-1");
  EXPECT_EQ(column_kind(1000), kUnknownKind);
}

TEST(Tables, OutputPositions) {
  // The second argument is the position to leave out: dropping 2 from five columns gives 0, 1, 3,
  // 4. The results stay input positions and are not renumbered, and nullopt drops nothing.
  EXPECT_EQ(output_positions(5, 2), (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(output_positions(4, std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(output_positions(5, 1), (std::vector<std::size_t>{0, 2, 3, 4}));
  // Dropping the only column leaves an empty list, which is a valid result, as is starting with no
  // columns.
  EXPECT_TRUE(output_positions(1, 0).empty());
  EXPECT_TRUE(output_positions(0, std::nullopt).empty());
}

// The reason table: the feed's columns and the flat-file rules (retried; ends the server walk).
TEST(Tables, DisconnectReasons) {
  struct Want {
    int code;
    const char* name;
    bool retry;
    bool ends_walk;
  };
  // Retrying and ending the walk are independent flags: each reason here sets at least one, and 12
  // sets both. Codes 11, 19 and 65535 share the name and flags of 10, so an unrecognised reason is
  // retried. 65535 is also what a disconnect frame with too short a payload yields.
  const Want wants[] = {
      {0, "InvalidCredentials", false, true},      {1, "InvalidLoginValues", false, true},
      {2, "InvalidLoginSize", false, true},        {3, "GeneralValidationError", false, true},
      {4, "TimedOut", true, false},                {5, "ClientForcedDisconnect", true, false},
      {6, "AccountAlreadyConnected", false, true}, {7, "SessionTokenExpired", true, false},
      {8, "InvalidSessionToken", true, false},     {9, "FreeAccount", false, true},
      {10, "Unspecified", true, false},            {11, "Unspecified", true, false},
      {12, "TooManyRequests", true, true},         {13, "NoStartDate", false, true},
      {14, "LoginTimedOut", true, false},          {15, "ServerRestarting", true, false},
      {16, "SessionTokenNotFound", true, false},   {17, "ServerUserDoesNotExist", false, true},
      {18, "InvalidCredentialsNullUser", false, true}, {19, "Unspecified", true, false},
      {65535, "Unspecified", true, false}};
  for (const Want& w : wants) {
    const auto& row = kovra::reason_row(static_cast<std::uint16_t>(w.code));
    EXPECT_EQ(row.name, w.name) << w.code;
    // The error is built directly from the code, so both rules are tested without a frame having
    // to be classified first.
    const Error e = Error::FlatFilesUnavailable{
        FlatFilesFailure{FlatFilesFailure::AuthRejected{static_cast<std::uint16_t>(w.code)}}};
    EXPECT_EQ(is_transient(e), w.retry) << w.code;
    EXPECT_EQ(is_fatal_login_error(e), w.ends_walk) << w.code;
  }
}

TEST(Tables, Formats) {
  struct Want {
    int code;
    const char* name;
    const char* extension;
  };
  // The codes are cast to the enum below, which pins its numeric values as well as the row
  // contents: reordering the enumerators would fail here.
  const Want wants[] = {{0, "csv", "csv"}, {1, "jsonl", "jsonl"}, {2, "json", "json"}, {3, "html", "html"}};
  ASSERT_EQ(std::size(kFormats), std::size(wants));
  for (const Want& w : wants) {
    const FormatRow& r = format_row(static_cast<FlatFileFormat>(w.code));
    EXPECT_EQ(r.name, w.name);
    EXPECT_EQ(r.extension, w.extension);
  }
  // "ndjson" is only an alias for parsing: it leads to the jsonl row and has no row of its own.
  // Case is ignored.
  EXPECT_EQ(parse_format("NDJSON"), FlatFileFormat::Jsonl);
  EXPECT_EQ(parse_format("Html"), FlatFileFormat::Html);
  EXPECT_EQ(parse_format("xml").error(), "format must be csv, json, jsonl, ndjson or html, got \"xml\"");
}

TEST(Tables, Parsers) {
  EXPECT_EQ(parse_sec_type("option"), FlatFileSecType::Option);
  EXPECT_EQ(parse_sec_type("Option"), FlatFileSecType::Option);
  EXPECT_EQ(parse_sec_type("INDEX"), FlatFileSecType::Index);
  // Blanks are not trimmed, and the input is quoted in the message so that a leading space can be
  // seen.
  EXPECT_EQ(parse_sec_type(" option").error(),
            "sec_type must be OPTION, STOCK or INDEX, got \" option\"");
  EXPECT_EQ(parse_sec_type("").error(), "sec_type must be OPTION, STOCK or INDEX, got \"\"");
  EXPECT_EQ(parse_req_type("open_interest"), FlatFileReqType::OpenInterest);
  // The underscore may be left out, but no other separator replaces it: the hyphen in TRADE-QUOTE
  // below is refused.
  EXPECT_EQ(parse_req_type("OPENINTEREST"), FlatFileReqType::OpenInterest);
  EXPECT_EQ(parse_req_type("TradeQuote"), FlatFileReqType::TradeQuote);
  EXPECT_EQ(parse_req_type("TRADE-QUOTE").error(),
            "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got "
            "\"TRADE-QUOTE\"");
  // Only ASCII letters fold: a dotless capital I is no "i".
  EXPECT_FALSE(parse_sec_type("\xc4\xb0NDEX").has_value());
}

// The twelve namespace methods: the six requests and their awaitable twins, each shortcut on a
// served pair.
TEST(Tables, NamespaceMethods) {
  // The same five pairs that ServedDatasets accepts; a newly served pair needs an entry here once
  // it gets a shortcut.
  const std::map<std::string, std::pair<std::string, std::string>> shortcuts = {
      {"stock_eod", {"STOCK", "EOD"}},
      {"option_eod", {"OPTION", "EOD"}},
      {"stock_trade_quote", {"STOCK", "TRADE_QUOTE"}},
      {"option_trade_quote", {"OPTION", "TRADE_QUOTE"}},
      {"option_open_interest", {"OPTION", "OPEN_INTEREST"}}};
  std::set<std::string> names;
  for (const NamespaceMethod& m : kNamespaceMethods) {
    std::string base(m.name);
    if (m.awaitable) {
      // Must stop the test on failure: the next line cuts six characters, the length of "_async",
      // and a shorter name would underflow the size. stock_eod_async becomes stock_eod and is held
      // to the same pair as its twin.
      ASSERT_TRUE(base.ends_with("_async")) << base;
      base.resize(base.size() - 6);
    }
    // The full name is stored, not the base, because twins share a base and would merge into six
    // entries.
    names.insert(std::string(m.name));
    if (base == "request") {
      // The general method fixes neither type, which is why its signature takes both from the
      // caller along with the date.
      EXPECT_FALSE(m.sec_type || m.req_type);
      EXPECT_EQ(m.signature, "($self, sec_type, req_type, date)");
      continue;
    }
    const auto& want = shortcuts.at(base);
    // Both optionals are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(m.sec_type && m.req_type) << m.name;
    EXPECT_EQ(sec_type_row(*m.sec_type).name, want.first) << m.name;
    EXPECT_EQ(req_type_row(*m.req_type).name, want.second) << m.name;
    EXPECT_TRUE(is_served(*m.sec_type, *m.req_type));
    EXPECT_EQ(m.signature, "($self, date)");
  }
  // Counts distinct names, so two rows sharing a name would bring it below twelve.
  EXPECT_EQ(names.size(), 12u);
}

}  // namespace
}  // namespace velqor::flatfiles
