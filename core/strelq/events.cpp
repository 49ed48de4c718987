/*
 * Answers questions about a StreamEvent for the layers that show it: its class row, its contract,
 * and the kind text and contract values of a batch row. Class and kind lookups index fixed arrays
 * by the position of the alternative, so they rest on the order of the variant. Contract columns
 * go from event_contract through contract_of to of_contract, where a missing contract or value
 * becomes null.
 */
#include "core/strelq/events.hpp"

#include <array>

#include "core/strelq/contract_columns.hpp"
#include "core/strelq/event_table.hpp"
#include "core/util/name_table.hpp"

namespace velqor::strelq {
namespace {

// Class rows by StreamEvent alternative, built once from the class table.
constexpr auto kClassByAlternative = [] {
  std::array<const EventClassRow*, std::variant_size_v<StreamEvent>> by{};
  for (const EventClassRow& row : kEventClasses) {
    // Rows without an alternative are passed over. Empty has no row, so by[0] stays null and
    // event_class_of returns null for it.
    if (row.alternative) by[*row.alternative] = &row;
  }
  return by;
}();

// In the order of alternatives 1 to 6; event_kind_text subtracts 1, so a Trade, index 2, reads
// entry 1.
constexpr std::array<std::string_view, 6> kDataKinds = {
    "quote", "trade", "open_interest", "ohlcvc", "market_value", "index_market_value"};

}  // namespace

std::string_view req_result_name(ReqResult r) {
  static constexpr std::array<std::string_view, 4> names = {"Subscribed", "Error",
                                                            "MaxStreamsReached", "InvalidPerms"};
  return table_name(names, r, "Unknown");
}

const EventClassRow* event_class_of(const StreamEvent& e) { return kClassByAlternative[e.index()]; }

std::string_view event_class_name(const StreamEvent& e) {
  const EventClassRow* row = event_class_of(e);
  return row ? row->name : std::string_view("Empty");
}

const ContractRef* event_contract(const StreamEvent& e) {
  return std::visit(
      [](const auto& ev) -> const ContractRef* {
        if constexpr (requires { ev.contract; }) {
          return &ev.contract;
        } else {
          return nullptr;
        }
      },
      e);
}

namespace detail {

AttrValue event_kind_text(const StreamEvent& e) {
  if (!is_data_event(e)) return std::monostate{};
  return kDataKinds[e.index() - 1];
}

namespace {
const Contract* contract_of(const StreamEvent& e) {
  const ContractRef* c = event_contract(e);
  // Null in two cases: the event type has no contract field, or its ContractRef is empty.
  return c && *c ? c->get() : nullptr;
}

// A contract column's value (core/strelq/contract_columns.hpp) of the event's contract: null
// where the event names none, or where the column has no value for it.
template <auto Column>
AttrValue of_contract(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c) return std::monostate{};
  const auto v = Column(*c);
  // A column that returns an optional is unwrapped here; others convert to AttrValue directly.
  if constexpr (requires { v.has_value(); }) {
    if (!v) return std::monostate{};
    return *v;
  } else {
    return v;
  }
}
}  // namespace

AttrValue contract_symbol(const StreamEvent& e) { return of_contract<contract_column::symbol>(e); }
AttrValue contract_sec_type(const StreamEvent& e) {
  return of_contract<contract_column::sec_type>(e);
}
AttrValue contract_expiration(const StreamEvent& e) {
  return of_contract<contract_column::expiration>(e);
}
AttrValue contract_strike(const StreamEvent& e) { return of_contract<contract_column::strike>(e); }
AttrValue contract_right(const StreamEvent& e) { return of_contract<contract_column::right>(e); }

}  // namespace detail
}  // namespace velqor::strelq
