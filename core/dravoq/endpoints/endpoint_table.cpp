// Compile-time checks of the endpoint table: a mistake in a row fails the build.
#include "core/dravoq/endpoints/endpoint_table.hpp"

namespace velqor::endpoints {
namespace {

constexpr bool contract_param(Param p) {
  return p == Param::Symbol || p == Param::Expiration || p == Param::Strike || p == Param::Right;
}

constexpr bool has_contract(const EndpointSpec& e) {
  for (const auto& f : e.layout)
    if (f.kind == proto::FieldKind::Contract) return true;
  return false;
}

// Every field is filled by a parameter of the endpoint, every parameter fills a field, and
// the field numbers ascend.
constexpr bool layout_matches_params(const EndpointSpec& e) {
  int last = 0;
  for (const auto& f : e.layout) {
    if (f.number <= last || f.number > 15) return false;
    last = f.number;
    if (f.kind == proto::FieldKind::Contract || f.kind == proto::FieldKind::Spare) continue;
    auto p = param_by_name(f.name);
    if (!p || !e.has(*p)) return false;
  }
  for (const auto& u : e.params) {
    if (has_contract(e) && contract_param(u.param)) continue;
    bool found = false;
    for (const auto& f : e.layout) found = found || f.name == param_name(u.param);
    if (!found) return false;
  }
  return true;
}

constexpr bool table_is_consistent() {
  for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
    if (!layout_matches_params(kEndpoints[i])) return false;
    for (std::size_t j = i + 1; j < kEndpoints.size(); ++j)
      if (kEndpoints[i].name == kEndpoints[j].name) return false;
  }
  return true;
}

// The at-time endpoints are the ones that ask for a time of day.
constexpr bool at_time_matches_params() {
  for (const auto& e : kEndpoints)
    if (e.at_time != e.has(Param::TimeOfDay)) return false;
  return true;
}

constexpr std::size_t count(bool (*pred)(const EndpointSpec&)) {
  std::size_t n = 0;
  for (const auto& e : kEndpoints) n += pred(e);
  return n;
}

static_assert(kEndpointCount == 60);
static_assert(table_is_consistent());
static_assert(at_time_matches_params());
static_assert(count([](const EndpointSpec& e) { return e.list_endpoint; }) == 7);
static_assert(count([](const EndpointSpec& e) { return e.streamable; }) == 32);
static_assert(count([](const EndpointSpec& e) { return e.shard != ShardRule::Never; }) == 25);
static_assert(endpoint("index_at_time_price").path() ==
              "/BetaEndpoints.BetaQuorvinDesk/GetIndexAtTimePrice");
static_assert(endpoint("stock_history_eod").builder_name() == "StockHistoryEodBuilder");

}  // namespace
}  // namespace velqor::endpoints
