#include "core/strelq/events.hpp"

#include <array>

#include "core/strelq/event_table.hpp"

namespace velqor::strelq {
namespace {

// Class rows by StreamEvent alternative, built once from the class table.
constexpr auto kClassByAlternative = [] {
  std::array<const EventClassRow*, std::variant_size_v<StreamEvent>> by{};
  for (const EventClassRow& row : kEventClasses) {
    if (row.alternative) by[*row.alternative] = &row;
  }
  return by;
}();

constexpr std::array<std::string_view, 6> kDataKinds = {
    "quote", "trade", "open_interest", "ohlcvc", "market_value", "index_market_value"};

}  // namespace

std::string_view req_result_name(ReqResult r) {
  static constexpr std::array<std::string_view, 4> names = {"Subscribed", "Error",
                                                            "MaxStreamsReached", "InvalidPerms"};
  const auto i = static_cast<std::size_t>(r);
  return i < names.size() ? names[i] : "Unknown";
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
  return c && *c ? c->get() : nullptr;
}
}  // namespace

AttrValue contract_symbol(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c) return std::monostate{};
  return c->symbol_text();
}
AttrValue contract_sec_type(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c) return std::monostate{};
  return static_cast<std::int64_t>(c->sec_type);
}
AttrValue contract_expiration(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c || !c->expiration) return std::monostate{};
  return static_cast<std::int64_t>(*c->expiration);
}
AttrValue contract_strike(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c || !c->strike_thousandths) return std::monostate{};
  return static_cast<double>(*c->strike_thousandths) / 1000.0;
}
AttrValue contract_right(const StreamEvent& e) {
  const Contract* c = contract_of(e);
  if (!c || !c->is_call) return std::monostate{};
  return std::string_view(*c->is_call ? "C" : "P");
}

}  // namespace detail
}  // namespace velqor::strelq
