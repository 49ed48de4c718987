// The conversion of one Python argument into the value an endpoint parameter holds, chosen by
// the parameter: texts (or enum members), dates, times of day, symbol lists, 32-bit integers,
// floats and flags. Shared by every surface that fills a request builder.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/fault.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"

namespace velqor::py {

// The argument as the builder's value of `param`; a failure carries the note
// "while processing '<note_name>'".
PyResult<endpoints::ParamValue> coerce_param(endpoints::Param param, PyObject* o,
                                             std::string_view note_name);

}  // namespace velqor::py
