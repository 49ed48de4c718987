// The fluent request builders: one class per endpoint of the endpoint table (`StockHistoryEod`
// + `Builder`), made by `MarketDataView.<endpoint>_builder(<required parameters>)`. A builder
// holds one pending request: a setter per parameter (named after it, one argument `value`,
// returning the builder; none for the defaulted parameters of an endpoint whose documentation row
// says so), `timeout_ms`, then `list()` / `list_async()` and, for the streamable
// endpoints, `stream(handler)` / `stream_async(handler)`. Setters take the builder exclusively
// and runs share it ("Already borrowed" / "Already mutably borrowed" when refused); a run copies
// the request, so the builder can run again and change between runs.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/fault.hpp"
#include "binding/types.hpp"

namespace velqor::py {

// The `<endpoint>_builder` factories of MarketDataView, in endpoint-table order.
std::vector<MethodSpec> builder_factory_methods();

// Publishes the sixty builder classes in their registration order.
PyStatus register_builder_classes(PyObject* module);

}  // namespace velqor::py
