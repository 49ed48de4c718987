/*
 * Filters the tick kind's field list: Need::Exact is what marks a contract column, and order holds
 * because columns are appended as met.
 */
#include "core/dravoq/endpoints/endpoint_columns.hpp"

namespace velqor::endpoints {

columns::ColumnSet endpoint_columns(const EndpointSpec& endpoint) {
  columns::ColumnSet set;
  for (const decode::FieldSpec& f : decode::kind_spec(endpoint.tick).fields) {
    if (f.need == decode::Need::Exact && !endpoint.contract_columns) continue;
    set.columns.emplace_back(f.column);
  }
  return set;
}

}  // namespace velqor::endpoints
