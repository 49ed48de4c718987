// The value classes of request parameters and subscriptions: the six text enumerations (`Right`,
// `Venue`, `Interval`, `RateType`, `RequestType`, `Version`), whose members stand for their
// value text wherever a text parameter takes one, and `SecType`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "binding/fault.hpp"
#include "binding/types.hpp"
#include "values/value_enums.hpp"

namespace velqor::py {

// Publishes Right, Venue, Interval, RateType, RequestType, Version in this order.
PyStatus register_value_enums(PyObject* module);

TypeCell& sec_type_type();
PyResult<Ref> create_sec_type_object(std::int32_t code);

// The registration step of the contract and subscription values: Contract, Subscription, SecType,
// then the module attributes __fluent_api__ and __fluent_classes__ that describe them.
PyStatus register_value_classes(PyObject* module);

}  // namespace velqor::py
