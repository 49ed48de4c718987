// The `util` submodule (code tables, Eastern timestamps, sequence number forms) and the
// module-level `split_date_range`.
#pragma once

#include <Python.h>

#include "binding/fault.hpp"
#include "binding/types.hpp"

namespace velqor::py {

// Creates the submodule, enters it in sys.modules as "velqor.util" and publishes it on the main
// module as `util`.
PyStatus register_util_module(PyObject* module);

// The `split_date_range(start, end)` function, published on the main module.
const MethodSpec& split_date_range_function();

}  // namespace velqor::py
