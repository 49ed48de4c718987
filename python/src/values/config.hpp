// The `Config` class: one core configuration record behind a lock of its own, with one property
// per attribute of the key table plus the write-only `reconnect_callback`. Setters store any
// value of the right Python type; ranges and consistency are checked when a client connects.
#pragma once

#include <Python.h>

#include <expected>
#include <mutex>

#include "binding/types.hpp"
#include "core/config/config.hpp"

namespace velqor::py {

struct ConfigBox {
  explicit ConfigBox(config::Config c) : record(std::move(c)) {}
  // A moved box gets a fresh lock; moves happen only before the object is published.
  ConfigBox(ConfigBox&& o) noexcept : record(std::move(o.record)) {}

  mutable std::mutex mutex;
  config::Config record;
};

TypeCell& config_type();
PyResult<Ref> create_config_object(config::Config record);
std::expected<ConfigBox*, CastFailure> downcast_config(PyObject* o);
// A copy of the record taken under the object's lock (a Custom reconnect policy's callback is
// shared with the copy). Safe with the interpreter lock released.
config::Config snapshot(const ConfigBox& box);

}  // namespace velqor::py
