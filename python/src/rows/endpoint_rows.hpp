// `endpoint_rows(endpoint)` (in velqor._hooks): an empty typed list of the endpoint with every column its rows may
// carry (endpoints::endpoint_columns), made without a client: the schema velqor.dask gives every
// partition of a pull, from the tables rather than from a response.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/fault.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"

namespace velqor::py {

// The endpoint of rows named by the str `name`, for the private hook `hook`; null with the
// module's error set where it is no such endpoint.
const endpoints::EndpointSpec* rows_endpoint(PyObject* name, std::string_view hook);

PyStatus publish_endpoint_rows(PyObject* module);

}  // namespace velqor::py
