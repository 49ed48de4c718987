// Every column an endpoint's rows may carry: its tick kind's, less the contract columns
// (expiration, strike, right) where the endpoint asks about no option contract, so a stock
// endpoint's frame or file never has them.
#pragma once

#include "core/columns/column_set.hpp"
#include "core/dravoq/endpoints/endpoint.hpp"

namespace velqor::endpoints {

// For an endpoint whose output is rows: the columns in the kind's order.
columns::ColumnSet endpoint_columns(const EndpointSpec& endpoint);

}  // namespace velqor::endpoints
