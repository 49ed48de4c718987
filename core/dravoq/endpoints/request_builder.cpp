/*
 * Holds the parameter values of one endpoint and turns them into a request ready to encode. A
 * builder starts from the endpoint's defaults, set() checks and stores further values, and
 * prepare() rewrites them and lays them out in the endpoint's field order. check_grammar() needs
 * both the builder and the result of prepare(), so it runs after it. Values sit in arrays indexed
 * by the Param number. Builder and prepared request point at the endpoint description without
 * copying it, so it must outlive them.
 */
#include "core/dravoq/endpoints/request_builder.hpp"

#include <fmt/format.h>

#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/normalise.hpp"
#include "core/util/date_text.hpp"
#include "core/util/time_of_day.hpp"
#include "core/util/version.hpp"

namespace velqor::endpoints {
namespace {

// An absent value matches no kind, so a caller that allows absence has to test for it first, as
// set() does.
bool kind_matches(ValueKind kind, const ParamValue& v) {
  switch (kind) {
    case ValueKind::Text:
      return std::holds_alternative<std::string>(v);
    case ValueKind::TextList:
      return std::holds_alternative<std::vector<std::string>>(v);
    case ValueKind::Double:
      return std::holds_alternative<double>(v);
    case ValueKind::Int32:
      return std::holds_alternative<std::int32_t>(v);
    case ValueKind::Bool:
      return std::holds_alternative<bool>(v);
  }
  return false;
}

// The tests ask whether a default exists, not what it is: use_market_value has the default false
// and yields false, not an absent value.
ParamValue default_value(Param p) {
  const ParamInfo& info = param_info(p);
  if (info.default_text) return std::string(*info.default_text);
  if (info.default_flag) return *info.default_flag;
  return std::monostate{};
}

// Null means the value is absent or of another kind. The pointer refers into `v` and is good only
// while that value stays in place and unchanged.
const std::string* text_of(const ParamValue& v) { return std::get_if<std::string>(&v); }

// An absent value stays absent in the field; any other is copied under its own type. The lambda
// names its return type because std::visit needs the same one from each alternative.
proto::FieldValue to_field(const ParamValue& v) {
  return std::visit(
      [](const auto& x) -> proto::FieldValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return std::monostate{};
        else
          return x;
      },
      v);
}


}  // namespace

// The grammar of what the command and the backfill send (DESIGN.md, "The grammar of
// parameters"): each day the endpoint has (date, start_date, end_date), each time of day, each
// symbol, then the order of a range of dates and of a window of times (both checked above, so
// their times read). `b` holds the values as given, `prepared` as prepare() rewrote them.
Status check_grammar(const RequestBuilder& b, const PreparedRequest& prepared) {
  const EndpointSpec& e = b.endpoint();
  const auto& v = prepared.values;
  // Reads the builder's text, so failures quote what was given and not the rewritten form. Null
  // skips the checks that use it.
  auto given = [&](Param p) { return text_of(b.get(p)); };
  for (const ParamUse& u : e.params) {
    const std::string_view name = param_name(u.param);
    if (u.param == Param::Date || u.param == Param::StartDate || u.param == Param::EndDate) {
      // An expiration is not among them: "*" or a chain's own spellings are the service's.
      if (const std::string* s = given(u.param))
        if (auto ok = validate_yyyymmdd(*s, name); !ok) return ok;
    } else if (u.param == Param::StartTime || u.param == Param::EndTime ||
               u.param == Param::TimeOfDay) {
      // An empty time is no bound: the service's own (the planner takes it as absent).
      const std::string* s = given(u.param);
      if (s && !s->empty())
        if (auto ok = validate_time_of_day(*s, name); !ok) return ok;
    } else if (u.param == Param::Symbol || u.param == Param::Symbols) {
      // Symbols are taken from the prepared values, where a comma list is already cut: "ABC, XY"
      // is checked as two symbols, not as one text with a comma in it.
      const ParamValue& out = v[static_cast<std::size_t>(u.param)];
      if (const std::string* s = text_of(out)) {
        if (auto ok = validate_symbol(*s, name); !ok) return ok;
      } else if (const auto* list = std::get_if<std::vector<std::string>>(&out)) {
        // A list's pieces as the list form cut them (an absent optional symbol is none); a
        // snapshot's list goes as given, an empty entry included.
        for (const std::string& one : *list)
          if (!(one.empty() && u.param == Param::Symbols))
            if (auto ok = validate_symbol(one, name); !ok) return ok;
      }
    }
  }
  // The loop has refused dates of any other shape, so both normalise to eight digits, where text
  // order is date order: "20250131" sorts before "20250201". The raw texts could differ in their
  // dashes and compare wrongly.
  const std::string* first = given(Param::StartDate);
  const std::string* last = given(Param::EndDate);
  if (e.has(Param::StartDate) && e.has(Param::EndDate) && first && last &&
      civil::normalize_date_text(*last) < civil::normalize_date_text(*first))
    return std::unexpected(reversed_range("start_date", *first, "end_date", *last));
  // The loop lets an empty time through, so emptiness must be ruled out before the parsed values
  // are dereferenced. Comparing milliseconds also orders times of unequal width: 9:30 is
  // 34,200,000 and 10:00 is 36,000,000, though as text "9:30" sorts last.
  const std::string* opens = given(Param::StartTime);
  const std::string* closes = given(Param::EndTime);
  if (e.has(Param::StartTime) && e.has(Param::EndTime) && opens && closes && !opens->empty() &&
      !closes->empty() &&
      *civil::parse_time_of_day_ms(*closes) < *civil::parse_time_of_day_ms(*opens))
    return std::unexpected(reversed_range("start_time", *opens, "end_time", *closes));
  return {};
}

// Only parameters marked Defaulted are filled here, even where kParams has a default for another
// one.
RequestBuilder::RequestBuilder(const EndpointSpec& endpoint) : endpoint_(&endpoint) {
  for (const ParamUse& u : endpoint.params)
    if (u.presence == Presence::Defaulted)
      values_[static_cast<std::size_t>(u.param)] = default_value(u.param);
}

// The defaults go in first through the other constructor. The required values are then matched by
// position, in the order the endpoint lists its Required parameters, so the caller must pass them
// in that order and of the right kind. Surplus values are ignored, and a missing one leaves its
// entry as it was.
RequestBuilder::RequestBuilder(const EndpointSpec& endpoint, std::vector<ParamValue> required)
    : RequestBuilder(endpoint) {
  std::size_t i = 0;
  for (const ParamUse& u : endpoint.params)
    if (u.presence == Presence::Required && i < required.size())
      values_[static_cast<std::size_t>(u.param)] = std::move(required[i++]);
}

// The builder it returns holds defaults only; required values still have to come through set().
Result<RequestBuilder> RequestBuilder::for_endpoint(std::string_view name) {
  const EndpointSpec* e = find_endpoint(name);
  if (!e)
    return std::unexpected(
        Error::invalid_value("endpoint", fmt::format("unknown endpoint {}", name)));
  return RequestBuilder(*e);
}

// A name unknown everywhere and a name this endpoint does not take fail with the same message,
// under the name as given.
Status RequestBuilder::set(std::string_view name, ParamValue value) {
  auto p = param_by_name(name);
  if (!p || !endpoint_->has(*p))
    return std::unexpected(
        Error::invalid_value(name, fmt::format("not a parameter of {}", endpoint_->name)));
  return set(*p, std::move(value));
}

Status RequestBuilder::set(Param p, ParamValue value) {
  if (!endpoint_->has(p))
    return std::unexpected(
        Error::invalid_value(param_name(p), fmt::format("not a parameter of {}", endpoint_->name)));
  // An absent value passes for any kind, since it clears the parameter or restores its default.
  if (!std::holds_alternative<std::monostate>(value) && !kind_matches(param_info(p).kind, value))
    return std::unexpected(Error::invalid_value(param_name(p), "value of the wrong kind"));
  // Absent keeps a parameter's default, as a Python argument of None does.
  const ParamUse* use = endpoint_->find(p);
  // `use` is dereferenced without a null test, relying on the has(p) check at the top. A Required
  // or Optional parameter set to absent is stored as absent.
  if (std::holds_alternative<std::monostate>(value) && use->presence == Presence::Defaulted)
    value = default_value(p);
  values_[static_cast<std::size_t>(p)] = std::move(value);
  return {};
}

// The endpoint decides which dates are required. An absent one is passed on as the empty text, so
// it goes through the same check as a badly written one. The start is judged before the end, and
// the first failure is returned.
Status RequestBuilder::check_required_dates() const {
  auto check = [&](Param p) -> Status {
    const std::string* s = text_of(get(p));
    return validate_yyyymmdd(s ? std::string_view(*s) : std::string_view{}, param_name(p));
  };
  switch (endpoint_->dates) {
    case DateCheck::None:
      return {};
    case DateCheck::StartAndEnd:
      if (auto s = check(Param::StartDate); !s) return s;
      return check(Param::EndDate);
    case DateCheck::Date:
      return check(Param::Date);
  }
  return {};
}

// Works in two passes: the first rewrites each parameter into `v`, the second places the results
// in the fields of the message. The first failing parameter ends the call with no partial request.
// The builder is not changed, so it can be prepared again.
Result<PreparedRequest> prepare(const RequestBuilder& b) {
  const EndpointSpec& e = b.endpoint();
  std::array<ParamValue, kParamCount> v{};
  for (const ParamUse& u : e.params) {
    const ParamValue& given = b.get(u.param);
    ParamValue& out = v[static_cast<std::size_t>(u.param)];
    const std::string* s = text_of(given);
    switch (u.normaliser) {
      case Normaliser::None:
        out = given;
        break;
      case Normaliser::DateText:
        // A value that is not text, absent included, is passed on as it is; the time case below
        // does the same.
        out = s ? ParamValue(civil::normalize_date_text(*s)) : given;
        break;
      case Normaliser::TimeOfDay:
        out = s ? ParamValue(normalize_time_of_day(*s)) : given;
        break;
      case Normaliser::Strike:
        // An absent strike is read as the empty text and so becomes the wildcard "*".
        out = normalize_strike(s ? *s : std::string_view{});
        break;
      case Normaliser::Right: {
        // An absent right becomes the empty text, which is no spelling of a right, so the call
        // fails here.
        auto r = normalize_right(s ? *s : std::string_view{});
        if (!r) return std::unexpected(std::move(r.error()));
        out = std::move(*r);
        break;
      }
      case Normaliser::SymbolList:
      case Normaliser::SingleSymbol: {
        if (!s && u.presence == Presence::Optional) {  // an absent optional symbol: no entry
          out = std::vector<std::string>{};
          break;
        }
        // Only an absent symbol that is not optional gets here without a text; it is read as empty
        // and refused for naming no symbol.
        const std::string_view given_text = s ? std::string_view(*s) : std::string_view{};
        auto list = u.normaliser == Normaliser::SymbolList ? parse_symbol_list(given_text)
                                                           : parse_single_symbol(given_text);
        if (!list) return std::unexpected(std::move(list.error()));
        // The result is a list even for the single-symbol form, where it has one entry.
        out = std::move(*list);
        break;
      }
    }
  }

  PreparedRequest req;
  req.endpoint = &e;
  req.params = proto::ParamMessage(e.layout);
  // Goes by position: values[i] belongs to layout[i], so the order of the layout decides where
  // each value lands.
  for (std::size_t i = 0; i < e.layout.size(); ++i) {
    const proto::FieldSpec& f = e.layout[i];
    proto::FieldValue& out = req.params.values[i];
    // One contract field gathers four parameters. Only texts are copied, so a parameter that is
    // absent or holds a list leaves its part of the contract as constructed.
    if (f.kind == proto::FieldKind::Contract) {
      proto::ContractSpec c;
      if (auto* s = text_of(v[static_cast<std::size_t>(Param::Symbol)])) c.symbol = *s;
      if (auto* s = text_of(v[static_cast<std::size_t>(Param::Expiration)])) c.expiration = *s;
      if (auto* s = text_of(v[static_cast<std::size_t>(Param::Strike)])) c.strike = *s;
      if (auto* s = text_of(v[static_cast<std::size_t>(Param::Right)])) c.right = *s;
      out = std::move(c);
    } else if (f.kind == proto::FieldKind::Spare) {
      out = std::string();
    } else if (auto p = param_by_name(f.name)) {
      // Fields find their parameter by name. A field whose name is no parameter is left as the
      // message was created.
      out = to_field(v[static_cast<std::size_t>(*p)]);
    }
  }
  // The move has to follow the loop, which still reads `v`. check_grammar() reads the rewritten
  // values from here.
  req.values = std::move(v);
  return req;
}

proto::QueryInfo build_query_info(std::string session_uuid, std::string_view client_type,
                                  const std::map<std::string, std::string>& query_parameters) {
  proto::QueryInfo q;
  q.client_type = std::string(client_type);
  q.desk_version = std::string(kVersion);
  q.auth_token = proto::AuthToken{std::move(session_uuid)};
  q.query_parameters = query_parameters;
  return q;
}

// Copies the template and replaces only the token, so one template can serve several sessions and
// stays unchanged.
proto::QueryInfo query_info_with_token(const proto::QueryInfo& tmpl, std::string session_uuid) {
  proto::QueryInfo q = tmpl;
  q.auth_token = proto::AuthToken{std::move(session_uuid)};
  return q;
}

std::map<std::string, std::string> default_query_parameters() { return {{"client", "desk"}}; }

// The encoder writes into a vector that starts empty here, so the bytes returned belong to this
// one request.
std::vector<std::uint8_t> encode_request_message(const proto::QueryInfo& query_info,
                                                 const proto::ParamMessage& params) {
  std::vector<std::uint8_t> out;
  proto::encode_request(query_info, params, out);
  return out;
}

}  // namespace velqor::endpoints
