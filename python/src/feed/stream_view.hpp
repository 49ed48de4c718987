// `StreamView`, the streaming view a Client hands out (`client.stream`), made afresh on every
// read of the property: the streaming statistics and subscriptions over its own shared reference
// to the core client, so a view taken before the client's close keeps working after it. The
// stream views of one client share its callback slot.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/types.hpp"
#include "core/client/core_client.hpp"
#include "values/client_value.hpp"

namespace velqor::py {

struct StreamViewValue {
  std::shared_ptr<client::CoreClient> core;
  std::shared_ptr<CallbackSlot> callbacks;
};

TypeCell& stream_view_type();
PyResult<Ref> create_stream_view(std::shared_ptr<client::CoreClient> core,
                                 std::shared_ptr<CallbackSlot> callbacks);

// _hooks.set_stream_splice and _hooks.stream_splice (DESIGN.md "History to the live edge").
PyStatus publish_stream_splice(PyObject* module);

}  // namespace velqor::py
