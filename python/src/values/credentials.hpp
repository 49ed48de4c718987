// The `Credentials` class: one immutable set of login credentials over the core loaders. Its
// printed form never shows the e-mail, the password or the key.
#pragma once

#include <Python.h>

#include <expected>

#include "binding/types.hpp"
#include "core/auth/credentials.hpp"

namespace velqor::py {

TypeCell& credentials_type();
PyResult<Ref> create_credentials_object(auth::Credentials value);
// The credentials inside an instance; the cast error names `param` when raised.
std::expected<const auth::Credentials*, CastFailure> downcast_credentials(PyObject* o);

}  // namespace velqor::py
