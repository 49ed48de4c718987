// Every endpoint's requests, written by our encoder, parsed back by the Python messages
// generated from core/proto/service.proto (written by hand, apart from the endpoint table): each
// field must read back with the value and the presence we meant, and protobuf's own
// serialisation of the parsed message must give our bytes exactly.
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "tests/cpp/endpoints/bytes.hpp"
#include "tests/cpp/support/python_oracle.hpp"

namespace velqor::endpoints {
namespace {

using json = nlohmann::json;

// Required sets only the parameters an endpoint demands, Full adds a sample for the others that
// have one, and Empty sets each parameter, required ones included, to an edge value.
enum class Style { Required, Full, Empty };

ParamValue required_value(const ParamUse& u) {
  switch (u.param) {
    case Param::Symbol:
      // The list sample carries stray spaces and a repeated SPY, and the single-symbol sample
      // names one symbol twice, so the normaliser has real work to do before encoding.
      return std::string(u.normaliser == Normaliser::SymbolList     ? " SPY, QQQ ,SPY"
                         : u.normaliser == Normaliser::SingleSymbol ? "SPY, SPY"
                                                                    : "AAPL");
    case Param::Symbols:
      return std::vector<std::string>{"SPX", "VIX"};
    case Param::Expiration:
      return std::string("2024-01-19");
    case Param::Date:
      return std::string("2024-01-02");
    // The undashed and dashed date forms are mixed on purpose: here the start is undashed and the
    // end dashed, and full_value has them the other way round.
    case Param::StartDate:
      return std::string("20240102");
    case Param::EndDate:
      return std::string("2024-01-05");
    case Param::TimeOfDay:
      return std::string("9:30:00.5");
    case Param::RequestType:
      return std::string("TRADE");
    case Param::Year:
      return std::string("2024");
    default:
      return std::monostate{};
  }
}

// Takes the bare Param because no sample here depends on the normaliser. A parameter without a
// sample yields monostate, which make_case still hands to the builder and expects it to accept.
ParamValue full_value(Param p) {
  switch (p) {
    case Param::Symbol:
      return std::string("MSFT");
    case Param::Strike:
      return std::string("450");
    case Param::Right:
      return std::string("P");
    case Param::Date:
      return std::string("2024-02-29");
    case Param::StartDate:
      return std::string("2024-01-08");
    case Param::EndDate:
      return std::string("20240112");
    case Param::Interval:
      return std::string("1m");
    case Param::StartTime:
      return std::string("10:00:00");
    case Param::EndTime:
      return std::string("11:00:00");
    case Param::Venue:
      return std::string("utp");
    case Param::RateType:
      return std::string("treasury_y1");
    case Param::Version:
      return std::string("1");
    case Param::MinTime:
      return std::string("09:31");
    case Param::AnnualDividend:
      return 1.25;
    case Param::RateValue:
      // Unlike 1.25 and 101.5, this number has no exact binary form, so the comparison needs the
      // full eight bytes of the double to survive.
      return -3.5e-7;
    case Param::StockPrice:
      return 101.5;
    case Param::MaxDte:
      return std::int32_t{30};
    case Param::StrikeRange:
      return std::int32_t{-1};
    case Param::UseMarketValue:
      return true;
    case Param::UnderlyerUseNbbo:
      return true;
    case Param::Exclusive:
      // An optional bool set to false has to read back as present and false, not as absent.
      return false;
    default:
      return std::monostate{};
  }
}

// Empty texts where they are allowed, zeros, the smallest int32, false.
ParamValue empty_value(const ParamUse& u) {
  // Chooses by the kind in the parameter table, not by parameter, so the alternative held in the
  // variant matches what the parameter expects.
  switch (param_info(u.param).kind) {
    case ValueKind::Text:
      if (u.normaliser == Normaliser::Right) return std::string("*");
      if (u.normaliser == Normaliser::SymbolList || u.normaliser == Normaliser::SingleSymbol)
        return std::string("X,");
      return std::string();
    case ValueKind::TextList:
      return std::vector<std::string>{"", "A", ""};
    case ValueKind::Double:
      // Negative zero compares equal to zero but differs in its sign bit, so only the byte
      // comparison can tell them apart.
      return -0.0;
    case ValueKind::Int32:
      // A negative int32 is sign-extended to a ten-byte varint on the wire, so the minimum,
      // -2147483648, covers the longest encoding.
      return u.param == Param::MaxDte ? std::int32_t{0} : std::numeric_limits<std::int32_t>::min();
    case ValueKind::Bool:
      return false;
  }
  return std::monostate{};
}

json to_json(const proto::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        // Null marks a field that was never set, which keeps it distinct from an empty text, a
        // zero or false. The branches must be constexpr because json(x) has to compile only for
        // the plain alternatives.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, proto::ContractSpec>) {
          return json{{"symbol", x.symbol},
                      {"expiration", x.expiration},
                      {"strike", x.strike ? json(*x.strike) : json(nullptr)},
                      {"right", x.right ? json(*x.right) : json(nullptr)}};
        } else {
          return json(x);
        }
      },
      v);
}

json make_case(const EndpointSpec& e, Style style, const std::string& session) {
  RequestBuilder b(e);
  for (const ParamUse& u : e.params) {
    ParamValue v;
    if (style == Style::Empty)
      v = empty_value(u);
    else if (u.presence == Presence::Required)
      v = required_value(u);
    else if (style == Style::Full)
      v = full_value(u.param);
    else
      continue;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(b.set(u.param, v).has_value()) << e.name << " " << param_name(u.param);
  }
  auto prepared = prepare(b);
  EXPECT_TRUE(prepared.has_value()) << e.name << ": " << prepared.error().display();
  auto q = build_query_info(session, "core-velqor", default_query_parameters());
  json params = json::object();
  // layout and values are parallel: index i names the field and gives its value. Unset fields get
  // an entry too, so absence is checked as well.
  for (std::size_t i = 0; i < prepared->params.layout.size(); ++i)
    params[std::string(prepared->params.layout[i].name)] = to_json(prepared->params.values[i]);
  // The hex and the readable values come from the same q and prepared params, so a mismatch points
  // at the encoding and not at two different requests.
  return json{{"endpoint", e.name},
              {"request", e.request_message()},
              {"hex", testing::to_hex(encode_request_message(q, prepared->params))},
              {"query_info",
               {{"session_uuid", session},
                {"client_type", q.client_type},
                {"client_version", q.desk_version},
                {"query_parameters", q.query_parameters}}},
              {"params", params}};
}

TEST(PythonCrossCheck, EveryEndpointParsesBackThroughGeneratedMessages) {
  json cases = json::array();
  for (const auto& e : kEndpoints) {
    // The three styles also vary the session text: empty, shaped like a UUID, and a single
    // character.
    cases.push_back(make_case(e, Style::Required, ""));
    cases.push_back(make_case(e, Style::Full, "0123abcd-4567-89ef-0123-456789abcdef"));
    cases.push_back(make_case(e, Style::Empty, "x"));
  }
  EXPECT_TRUE(testing::requests_parse_back(cases));
}

}  // namespace
}  // namespace velqor::endpoints
