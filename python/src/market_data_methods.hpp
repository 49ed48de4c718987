// The market-data methods of MarketDataView, generated from the endpoint table. For every
// endpoint whose result the module hands out there is a blocking method named after the
// endpoint and an awaitable one with the suffix `_async`, both made by one frame over the
// endpoint's row:
//
// - signature: the row's required parameters, positional or keyword, then the others
//   keyword-only (None; the flags True or False), then `timeout_ms`; the text signature, the
//   binding errors ("MarketDataView.<method>() ...") and the docs derive from the row;
// - coercion of each argument by its parameter's kind, in declared order, with the note
//   "while processing '<name>'" on the first failure; None counts as omitted;
// - the request builder filled from the arguments and `timeout_ms` (0: no deadline; absent: the
//   configured one);
// - the call and the conversion of its value into the Python result, both chosen by the row's
//   output (the eight text-column endpoints give a StringList named after their column).
#pragma once

#include <vector>

#include "binding/types.hpp"

namespace velqor::py {

// In endpoint-table order: each served endpoint's blocking method, then its `_async` method.
std::vector<MethodSpec> market_data_methods();

}  // namespace velqor::py
