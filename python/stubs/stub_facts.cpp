// velqor-stub-facts: prints, as one JSON object, what the type information of the module takes
// from the tables: every endpoint with its parameters' annotations, the form its methods
// return and whether its pulls report progress, every tick kind with its fields' annotations, every Config attribute with the types
// its getter gives and its setter takes, and every feed event class with its attributes. The
// stub generator (python/stubs/generate.py) joins these with the names, signatures and
// documentation of the built module; see DESIGN.md. The annotations are chosen here, by a switch
// over each table's kinds, so a new kind does not compile until it has one.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/config/keys.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/strelq/event_table.hpp"
#include "python/src/historical/endpoint_coercion.hpp"
#include "python/src/historical/endpoint_docs.hpp"
#include "python/src/historical/endpoint_progress.hpp"
#include "python/src/rows/tick_docs.hpp"
#include "python/src/rows/tick_value.hpp"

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
  }
  return {};
}

ordered_json endpoints_facts() {
  ordered_json out = ordered_json::array();
  for (const endpoints::EndpointSpec& e : endpoints::kEndpoints) {
    const endpoint_docs::Row& row = *endpoint_docs::find(e.name);
    ordered_json params = ordered_json::array();
    for (const endpoints::ParamUse& u : e.params) {
      std::string type(annotation(coercion_of(u.param)));
      if (u.param == endpoints::Param::Symbol && !row.symbol_values.empty()) {
        type += " | " + std::string(row.symbol_values);
      }
      params.push_back({{"name", endpoints::param_name(u.param)},
                        {"required", u.presence == endpoints::Presence::Required},
                        {"type", type},
                        {"text", coercion_of(u.param) == Coercion::Text}});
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
    out.push_back({{"attribute", k.attribute},
                   {"type", get},
                   {"setter", k.attribute_read_only ? std::string_view() : set}});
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

}  // namespace
}  // namespace velqor::py

int main() {
  using namespace velqor::py;
  const ordered_json facts = {
      {"endpoints", endpoints_facts()},
      {"tick_kinds", kinds_facts(std::make_index_sequence<velqor::decode::kTickKindCount>{})},
      {"config", config_facts()},
      {"events", event_facts()},
  };
  std::cout << facts.dump(1) << '\n';
  return std::cout ? 0 : 1;
}
