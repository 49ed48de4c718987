// `decode_response_bytes(endpoint, chunks)`: the recorded messages of one response decoded
// without a client into the typed list the endpoint's call returns.
#pragma once

#include <Python.h>

#include "binding/fault.hpp"

namespace velqor::py {

PyStatus publish_decode_response_bytes(PyObject* module);

}  // namespace velqor::py
