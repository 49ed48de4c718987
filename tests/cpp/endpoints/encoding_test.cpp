// Request bytes: the fixed vectors of the wire format, written by the table-driven encoder.
#include <gtest/gtest.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/grpc/framing.hpp"
#include "tests/cpp/endpoints/bytes.hpp"

namespace velqor::endpoints {
namespace {

using testing::Bytes;
using testing::hx;
using testing::txt;
using testing::operator+;

// Sends builder input through prepare() and the encoder and compares the result with protobuf wire
// bytes written out by hand. params_of() does the building and preparing, and params_bytes()
// encodes the parameter fields alone, while encode_request_message() wraps them as field 2 behind
// the QueryInfo in field 1. In the vectors a tag is the field number times 8 plus the wire type,
// so 0A is field 1 with a length after it and 12 is field 2. Lengths count the bytes that follow,
// so changing a text means changing each length around it.
const std::string kUuid = "0123abcd-4567-89ef-0123-456789abcdef";

// An empty session and, by default, no query parameters: the shortest QueryInfo that still names a
// client type.
proto::QueryInfo anonymous_query(std::map<std::string, std::string> params = {}) {
  return build_query_info("", "core-velqor", params);
}

proto::ParamMessage params_of(const EndpointSpec& e, std::vector<ParamValue> required,
                              std::vector<std::pair<std::string, ParamValue>> options = {}) {
  RequestBuilder b(e, std::move(required));
  // Options are set after the required values and in the order given. The checks in this helper
  // are EXPECT because the ASSERT macros work only in functions that return void.
  for (auto& [name, value] : options) EXPECT_TRUE(b.set(name, value).has_value()) << name;
  auto prepared = prepare(b);
  EXPECT_TRUE(prepared.has_value());
  return prepared->params;
}

// Writes the fields without the tag and length that surround them in a full request, so the
// expected vectors begin directly with the first parameter.
Bytes params_bytes(const proto::ParamMessage& m) {
  Bytes out;
  proto::encode_param_fields(m, out);
  return out;
}

// The QueryInfo of a client with the default client type and the "client" -> "desk" entry.
const Bytes kClientEntry = hx("12 0E 0A 06") + txt("client") + hx("12 04") + txt("desk");
// The tag 1A is field 3 and 0B is 11, the length of "core-velqor". In the same way 2A below is
// field 5, with 5 bytes of version text.
const Bytes kClientType = hx("1A 0B") + txt("core-velqor");
const Bytes kVersion = hx("2A 05") + txt("0.5.0");

TEST(RequestEncoding, CalendarYearIs32Bytes) {
  auto bytes = encode_request_message(anonymous_query(),
                                      params_of(endpoint("calendar_year"), {std::string("2024")}));
  // The inner length 0x16 is 22: 2 bytes for the empty session token, 13 for the client type and 7
  // for the version. With its own 2-byte header that makes 24, and the 8 bytes of parameters bring
  // it to 32.
  Bytes expected = hx("0A 16 0A 00") + kClientType + kVersion + hx("12 06 0A 04") + txt("2024");
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 32u);
}

// The body as the channel sends it: the message framed by the one gRPC framing.
TEST(RequestEncoding, CalendarOpenTodayBodyIs47Bytes) {
  auto prepared = prepare(RequestBuilder(endpoint("calendar_open_today")));
  ASSERT_TRUE(prepared.has_value());
  const auto message = encode_request_message(
      build_query_info("", "core-velqor", default_query_parameters()), prepared->params);
  // Framing puts 5 bytes in front: a zero flag for "not compressed" and the message length as four
  // big-endian bytes. Here 0x2A is 42, so the body has 47 bytes. The closing 12 00 is a parameter
  // message that is present although it has no fields.
  auto body = grpc::frame_message(message);
  ASSERT_TRUE(body.has_value());
  Bytes expected =
      hx("00 00 00 00 2A 0A 26 0A 00") + kClientEntry + kClientType + kVersion + hx("12 00");
  EXPECT_EQ(Bytes(body->begin(), body->end()), expected);
}

TEST(RequestEncoding, QueryInfoWithSessionAndNoClientType) {
  Bytes out;
  // The length 0x48 is 72: 40 bytes for the token with its 36-character session, 16 for the map
  // entry, 9 for the client type and 7 for the version.
  proto::encode_query_info(build_query_info(kUuid, "my-type", default_query_parameters()), out);
  EXPECT_EQ(out, hx("0A 48 0A 26 0A 24") + txt(kUuid) + kClientEntry + hx("1A 07") +
                     txt("my-type") + kVersion);

  // An empty client type leaves field 3 out; field 4 is never written.
  out.clear();
  auto q = build_query_info("", "", {});
  proto::encode_query_info(q, out);
  EXPECT_EQ(out, hx("0A 09 0A 00") + kVersion);
}

TEST(RequestEncoding, MapEntriesWriteOnlyTheirNonEmptyTexts) {
  Bytes out;
  // Made directly and not through build_query_info(), so it has neither token nor version and only
  // the map entry is encoded.
  proto::QueryInfo q;
  q.query_parameters = {{"k", ""}};
  proto::encode_query_info(q, out);
  EXPECT_EQ(out, hx("0A 05 12 03 0A 01") + txt("k"));
  out.clear();
  q.query_parameters = {{"", ""}};
  proto::encode_query_info(q, out);
  // An entry whose key and value are both empty still appears, as 12 00; its texts are left out
  // but the entry is not.
  EXPECT_EQ(out, hx("0A 02 12 00"));
}

TEST(RequestEncoding, EnvelopeFieldsAreWrittenWhenPresent) {
  // A fresh envelope has neither part and encodes to nothing. Giving it parameters of a layout
  // without fields yields two bytes, since presence decides here and not content; encoded_len()
  // must agree with what is written.
  proto::RequestEnvelope r;
  Bytes none;
  proto::encode_request(r, none);
  EXPECT_EQ(none, Bytes());
  r.params = proto::ParamMessage(layouts::none());
  Bytes empty;
  proto::encode_request(r, empty);
  EXPECT_EQ(empty, hx("12 00"));
  EXPECT_EQ(proto::encoded_len(r), 2u);
}

// One vector: required values by position, options by parameter name, and the expected bytes of
// the parameter fields alone.
struct ParamCase {
  const char* what;
  const char* endpoint;
  std::vector<ParamValue> required;
  std::vector<std::pair<std::string, ParamValue>> options;
  Bytes expected;
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of
// ParamCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.what; }

class ParamBytes : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ParamBytes, Encode) {
  const auto& c = GetParam();
  const EndpointSpec* e = find_endpoint(c.endpoint);
  ASSERT_NE(e, nullptr);
  // Both sides are compared as hex text, so a mismatch shows readable digits.
  EXPECT_EQ(testing::to_hex(params_bytes(params_of(*e, c.required, c.options))),
            testing::to_hex(c.expected))
      << c.what;
}

// The contract that "SPY" with an empty expiration leads to: the expiration (field 2) is left out,
// while the default strike and right are sent. Its length 0E is 14, from 5 + 3 + 6 bytes.
const Bytes kDefaultContract =
    hx("0A 0E 0A 03") + txt("SPY") + hx("1A 01") + txt("*") + hx("22 04") + txt("both");

// Makes the value a string explicitly, because a ParamValue can also be a bool and a character
// pointer converts to bool.
std::string s(const char* t) { return t; }

INSTANTIATE_TEST_SUITE_P(
    Vectors, ParamBytes,
    ::testing::Values(
        ParamCase{"history eod with dashed dates",
                  "stock_history_eod",
                  {s("AAPL"), s("2024-01-02"), s("2024-01-05")},
                  {},
                  hx("0A 04") + txt("AAPL") + hx("12 08") + txt("20240102") + hx("1A 08") +
                      txt("20240105")},
        ParamCase{"empty interval is left out, empty start_time is sent",
                  "stock_history_ohlc",
                  {s("AAPL")},
                  {{"interval", s("")}, {"start_time", s("")}},
                  hx("0A 04") + txt("AAPL") + hx("22 00 2A 08") + txt("16:00:00") + hx("32 03") +
                      txt("nqb")},
        ParamCase{"option history trade defaults",
                  "option_history_trade",
                  {s("SPY"), s("")},
                  {},
                  kDefaultContract + hx("22 08") + txt("09:30:00") + hx("2A 08") + txt("16:00:00")},
        ParamCase{"max_dte 0 is sent, strike_range -1 takes ten bytes",
                  "option_snapshot_ohlc",
                  {s("SPY"), s("")},
                  {{"max_dte", std::int32_t{0}}, {"strike_range", std::int32_t{-1}}},
                  kDefaultContract + hx("18 00 20 FF FF FF FF FF FF FF FF FF 01")},
        ParamCase{"annual_dividend 0.0 is eight zero bytes; flags always sent",
                  "option_snapshot_greeks_all",
                  {s("SPY"), s("")},
                  {{"annual_dividend", 0.0}},
                  kDefaultContract + hx("19 00 00 00 00 00 00 00 00 22 04") + txt("sofr") +
                      hx("3A 06") + txt("latest") + hx("58 00")},
        ParamCase{"exclusive false is sent",
                  "stock_history_trade_quote",
                  {s("AAPL")},
                  {{"exclusive", false}, {"venue", s("")}},
                  hx("0A 04") + txt("AAPL") + hx("1A 08") + txt("09:30:00") + hx("22 08") +
                      txt("16:00:00") + hx("28 00 32 00")},
        ParamCase{"snapshot symbols keep empty elements",
                  "stock_snapshot_quote",
                  {std::vector<std::string>{"A", "", "B"}},
                  {},
                  hx("0A 01") + txt("A") + hx("0A 00 0A 01") + txt("B") + hx("12 03") + txt("nqb")},
        ParamCase{"an empty snapshot list sends no field 1",
                  "index_snapshot_price",
                  {std::vector<std::string>{}},
                  {},
                  Bytes{}},
        ParamCase{"strike empty becomes *, right normalised",
                  "option_list_dates",
                  {s("TRADE"), s("SPY"), s("2024-01-19")},
                  {{"strike", s("")}, {"right", s("C")}},
                  hx("0A 05") + txt("TRADE") + hx("12 18 0A 03") + txt("SPY") + hx("12 08") +
                      txt("20240119") + hx("1A 01") + txt("*") + hx("22 04") + txt("call")},
        ParamCase{"option_list_contracts without symbol sends no field 2",
                  "option_list_contracts",
                  {s("trade"), s("2024-01-02")},
                  {},
                  hx("0A 05") + txt("trade") + hx("1A 08") + txt("20240102")},
        ParamCase{"list form trims and drops empty pieces",
                  "index_list_dates",
                  {s(" SPY, QQQ ,,")},
                  {},
                  hx("0A 03") + txt("SPY") + hx("0A 03") + txt("QQQ")},
        ParamCase{"single-symbol form reduces repeats",
                  "option_list_strikes",
                  {s(" SPY ,SPY"), s("2024-01-19")},
                  {},
                  hx("0A 03") + txt("SPY") + hx("12 08") + txt("20240119")},
        ParamCase{"list endpoints without parameters send nothing",
                  "stock_list_symbols",
                  {},
                  {},
                  Bytes{}},
        ParamCase{"interval is field 6 of option_history_quote",
                  "option_history_quote",
                  {s("SPY"), s("")},
                  {{"start_time", s("1")}, {"end_time", s("2")}, {"interval", s("3")}},
                  kDefaultContract + hx("22 01 31 2A 01 32 32 01 33")},
        ParamCase{"interval is field 5 of index_history_price, date field 1",
                  "index_history_price",
                  {s("SPX")},
                  {{"date", s("2024-01-02")},
                   {"start_time", s("1")},
                   {"end_time", s("2")},
                   {"interval", s("3")}},
                  hx("0A 08") + txt("20240102") + hx("12 03") + txt("SPX") +
                      hx("1A 01 31 22 01 32 2A 01 33")},
        ParamCase{"interval is field 4 of option_history_ohlc",
                  "option_history_ohlc",
                  {s("SPY"), s("")},
                  {{"start_time", s("1")}, {"end_time", s("2")}, {"interval", s("3")}},
                  kDefaultContract + hx("22 01 33 2A 01 31 32 01 32")},
        ParamCase{"Greeks histories: times 4 and 5, interval 6, empty end_time still sent",
                  "option_history_greeks_all",
                  {s("SPY"), s("")},
                  {{"end_time", s("")}, {"interval", s("")}},
                  kDefaultContract + hx("22 08") + txt("09:30:00") + hx("2A 00 42 04") +
                      txt("sofr") + hx("52 06") + txt("latest")},
        ParamCase{"at-time requests normalise the time of day",
                  "stock_at_time_trade",
                  {s("AAPL"), s("20240102"), s("20240103"), s("34200000")},
                  {},
                  hx("0A 04") + txt("AAPL") + hx("12 08") + txt("20240102") + hx("1A 08") +
                      txt("20240103") + hx("22 0C") + txt("09:30:00.000") + hx("2A 03") +
                      txt("nqb")},
        ParamCase{"greeks eod: spare 2, dates 3 and 4, nbbo flag 9",
                  "option_history_greeks_eod",
                  {s("SPY"), s(""), s("20240102"), s("20240103")},
                  {{"underlyer_use_nbbo", true}},
                  kDefaultContract + hx("1A 08") + txt("20240102") + hx("22 08") + txt("20240103") +
                      hx("32 04") + txt("sofr") + hx("42 06") + txt("latest") + hx("48 01")}),
    [](const auto& info) { return testing::case_name(info.param.what); });

TEST(RequestEncoding, ContractPresenceRules) {
  Bytes out;
  // The first two texts are empty and are left out. The strike is present but empty and is written
  // as 1A 00, while the right holds no value and is skipped, so the contract is 2 bytes long.
  proto::encode_contract_spec(1, proto::ContractSpec{"", "", std::string(), std::nullopt}, out);
  EXPECT_EQ(out, hx("0A 02 1A 00"));
}

}  // namespace
}  // namespace velqor::endpoints
