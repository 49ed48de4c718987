// velqor-stub-facts: prints, as one JSON object, what the type information of the module takes
// from the tables: every endpoint with its parameters' annotations, the form its methods
// return and whether its pulls report progress, every tick kind with its fields' annotations,
// every Config attribute with the types its getter gives and its setter takes, every feed event
// class with its attributes, and the fixed sets of texts that parameters and settings take. The
// stub generator (python/stubs/generate.py) joins these with the names, signatures and
// documentation of the built module; see DESIGN.md. The annotations are chosen here, by a switch
// over each table's kinds, so a new kind does not compile until it has one.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/keys.hpp"
#include "core/dravoq/endpoints/normalise.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/strelq/backpressure.hpp"
#include "core/strelq/event_table.hpp"
#include "python/src/historical/endpoint_coercion.hpp"
#include "python/src/historical/endpoint_docs.hpp"
#include "python/src/historical/endpoint_progress.hpp"
#include "python/src/rows/tick_docs.hpp"
#include "python/src/rows/tick_value.hpp"
#include "python/src/values/value_enums.hpp"

namespace velqor::py {
namespace {

using nlohmann::ordered_json;

// What a method accepts for a parameter converted by the coercion.
std::string_view annotation(Coercion c) {
  switch (c) {
    case Coercion::Text:
      return "str";
    case Coercion::Date:
      return "str | datetime.date | datetime.datetime";
    case Coercion::Time:
      return "str | datetime.time | datetime.datetime";
    case Coercion::Symbols:
      return "str | Sequence[str]";
    case Coercion::Int32:
      return "int";
    case Coercion::Double:
      return "float";
    case Coercion::Flag:
      return "bool";
  }
  return {};
}

std::string_view form_name(endpoint_docs::Form f) {
  switch (f) {
    case endpoint_docs::Form::TypedList:
      return "typed_list";
    case endpoint_docs::Form::PlainList:
      return "plain_list";
    case endpoint_docs::Form::StringList:
      return "string_list";
  }
  return {};
}

// What a tick row's attribute reads as.
std::string_view annotation(ValueKind k) {
  switch (k) {
    case ValueKind::I32:
    case ValueKind::I64:
      return "int";
    case ValueKind::OptI32:
    case ValueKind::OptDate:
      return "int | None";
    case ValueKind::F64:
      return "float";
    case ValueKind::OptF64:
      return "float | None";
    case ValueKind::OptText:
      return "str | None";
    case ValueKind::Text:
      return "str";
  }
  return {};
}

// What a Config attribute reads as, and what its setter takes.
std::pair<std::string_view, std::string_view> annotations(config::KeyType t) {
  using config::KeyType;
  switch (t) {
    case KeyType::Bool:
      return {"bool", "bool"};
    case KeyType::U16:
    case KeyType::U32:
    case KeyType::U64:
    case KeyType::Duration:
      return {"int", "int"};
    case KeyType::OptU16:
    case KeyType::OptU32:
    case KeyType::OptUsize:
      return {"int | None", "int | None"};
    case KeyType::Text:
    case KeyType::Enum:
    case KeyType::Policy:
      return {"str", "str"};
    case KeyType::OptText:
      return {"str | None", "str"};
    case KeyType::HostList:
      return {"list[str] | None", "str | Iterable[str] | None"};
    case KeyType::TextList:
      return {"list[str]", "str | Iterable[str]"};
  }
  return {};
}

// What a feed event's attribute reads as.
std::string_view annotation(strelq::AttrType t) {
  using strelq::AttrType;
  switch (t) {
    case AttrType::I32:
    case AttrType::I64:
    case AttrType::U64:
    case AttrType::U8:
      return "int";
    case AttrType::F64:
      return "float";
    case AttrType::Str:
      return "str";
    case AttrType::Bytes:
      return "bytes";
    case AttrType::Contract:
      return "ContractRef";
    case AttrType::Bool:
      return "bool";
    case AttrType::Error:
      return "QuorvinError";
  }
  return {};
}

// "rate_type" -> "RateType": the enumeration a text parameter also takes, when there is one.
const EnumDef* enum_named(std::string_view name) {
  std::string camel;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    camel.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  for (const EnumDef& e : kValueEnums) {
    if (e.name == camel) return &e;
  }
  return nullptr;
}

ordered_json enum_texts(const EnumDef& e) {
  ordered_json out = ordered_json::array();
  for (const EnumMemberDef& m : e.members) out.push_back(m.value);
  return out;
}

// The texts of a right, every spelling or those of a single side.
ordered_json right_texts(bool single_side) {
  ordered_json out = ordered_json::array();
  for (const endpoints::RightSpelling& s : endpoints::kRightSpellings) {
    if (!single_side || s.right != endpoints::Right::Both) out.push_back(s.text);
  }
  return out;
}

// The one of a fixed set of texts a text parameter takes, and the enumeration whose members it
// also takes; no texts for a parameter that takes any text.
std::pair<ordered_json, std::string_view> closed_set(const endpoints::ParamUse& u,
                                                     const endpoint_docs::Row& row) {
  if (u.param == endpoints::Param::Symbol && !row.symbol_values.empty()) {
    const EnumDef* e = enum_named(row.symbol_values);
    return {e ? enum_texts(*e) : ordered_json(), row.symbol_values};
  }
  if (coercion_of(u.param) != Coercion::Text) return {};
  const EnumDef* e = enum_named(endpoints::param_name(u.param));
  if (u.normaliser == endpoints::Normaliser::Right) return {right_texts(false), "Right"};
  if (e == nullptr) return {};
  return {enum_texts(*e), e->name};
}

ordered_json endpoints_facts() {
  ordered_json out = ordered_json::array();
  for (const endpoints::EndpointSpec& e : endpoints::kEndpoints) {
    const endpoint_docs::Row& row = *endpoint_docs::find(e.name);
    ordered_json params = ordered_json::array();
    for (const endpoints::ParamUse& u : e.params) {
      const auto [texts, enumeration] = closed_set(u, row);
      params.push_back({{"name", endpoints::param_name(u.param)},
                        {"required", u.presence == endpoints::Presence::Required},
                        {"type", annotation(coercion_of(u.param))},
                        {"texts", texts.is_null() ? ordered_json::array() : texts},
                        {"enum", enumeration}});
    }
    const bool ticks = e.output == endpoints::Output::Ticks;
    out.push_back({{"name", e.name},
                   {"builder", e.builder_name()},
                   {"form", form_name(row.form)},
                   {"row", ticks ? decode::tick_class_name(e.tick) : std::string_view()},
                   {"streamable", e.streamable},
                   {"progress", reports_progress(e)},
                   {"params", std::move(params)}});
  }
  return out;
}

template <std::size_t I>
ordered_json kind_facts() {
  using R = row_at<I>;
  constexpr KindValues k = kind_values<R>();
  ordered_json fields = ordered_json::array();
  for (const ValueField& f : k.fields) {
    fields.push_back({{"name", f.name}, {"type", annotation(f.kind)}});
  }
  return {{"class", k.class_name}, {"fields", std::move(fields)}};
}

template <std::size_t... I>
ordered_json kinds_facts(std::index_sequence<I...>) {
  return ordered_json::array({kind_facts<I>()...});
}

ordered_json config_facts() {
  ordered_json out = ordered_json::array();
  for (const config::Key& k : config::kKeys) {
    if (k.attribute.empty()) continue;
    const auto [get, set] = annotations(k.type);
    // An enumeration reads as one of its names; the policy is set by the first two alone
    // ("custom" comes with a reconnect callback).
    ordered_json names = ordered_json::array(), settable = ordered_json::array();
    if (k.type == config::KeyType::Enum || k.type == config::KeyType::Policy) {
      for (std::size_t i = 0; i < k.names.size(); ++i) {
        names.push_back(k.names[i]);
        if (k.type == config::KeyType::Enum || i < 2) settable.push_back(k.names[i]);
      }
    }
    out.push_back({{"attribute", k.attribute},
                   {"type", get},
                   {"setter", k.attribute_read_only ? std::string_view() : set},
                   {"texts", std::move(names)},
                   {"setter_texts", std::move(settable)}});
  }
  return out;
}

ordered_json event_facts() {
  ordered_json out = ordered_json::array();
  for (const strelq::EventClassRow& row : strelq::kEventClasses) {
    ordered_json attrs = ordered_json::array();
    for (const strelq::EventAttribute& a : row.attributes) {
      attrs.push_back({{"name", a.name}, {"type", annotation(a.type)}});
    }
    out.push_back({{"class", row.name}, {"kind", row.kind}, {"attributes", std::move(attrs)}});
  }
  return out;
}

// The other arguments that take one of a fixed set of texts, as the documentation lists them
// (each is also taken in any ASCII letter case), by the name the generator knows them by.
ordered_json closed_texts_facts() {
  ordered_json sec = ordered_json::array(), req = ordered_json::array(),
               format = ordered_json::array(), backpressure = ordered_json::array();
  for (const flatfiles::SecTypeRow& r : flatfiles::kSecTypes) sec.push_back(r.name);
  for (const flatfiles::ReqTypeRow& r : flatfiles::kReqTypes) req.push_back(r.name);
  for (const flatfiles::FormatRow& r : flatfiles::kFormats) {
    format.push_back(r.name);
    if (!r.alias.empty()) format.push_back(r.alias);
  }
  for (std::string_view name : strelq::kBackpressureNames) backpressure.push_back(name);
  return {{"flat_file_sec_type", std::move(sec)},
          {"flat_file_req_type", std::move(req)},
          {"flat_file_format", std::move(format)},
          {"backpressure", std::move(backpressure)},
          {"option_right", right_texts(true)}};
}

}  // namespace
}  // namespace velqor::py

int main() {
  using namespace velqor::py;
  const ordered_json facts = {
      {"endpoints", endpoints_facts()},
      {"tick_kinds", kinds_facts(std::make_index_sequence<velqor::decode::kTickKindCount>{})},
      {"config", config_facts()},
      {"events", event_facts()},
      {"closed_texts", closed_texts_facts()},
  };
  std::cout << facts.dump(1) << '\n';
  return std::cout ? 0 : 1;
}
