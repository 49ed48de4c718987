/*
 * Copies or tests the shared core pointer under the inner mutex and raises only after unlocking,
 * so a returned reference keeps the core alive even when a close empties the slot.
 */
#include "values/client_value.hpp"

namespace velqor::py {

PyResult<std::shared_ptr<client::CoreClient>> ensure_client_open(PyObject* client) {
  ClientValue::Inner& inner = *value_of<ClientValue>(client).inner;
  std::shared_ptr<client::CoreClient> core;
  {
    std::lock_guard lock(inner.mutex);
    core = inner.core;
  }
  if (!core) return std::unexpected(raise_error(PyExc_RuntimeError, kClientClosed));
  return core;
}

bool client_value_closed(PyObject* client) {
  ClientValue::Inner& inner = *value_of<ClientValue>(client).inner;
  std::lock_guard lock(inner.mutex);
  return !inner.core;
}

}  // namespace velqor::py
