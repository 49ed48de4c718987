// The two views a Client hands out, made afresh on every read of its property: `MarketDataView`
// (the endpoint methods) and `StreamView` (the streaming statistics and subscriptions). Each
// holds its own shared reference to the core client, so a view taken before the client's close
// keeps working after it; the stream views of one client share its callback slot.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "binding/types.hpp"
#include "client.hpp"
#include "core/client/core_client.hpp"

namespace velqor::py {

struct MarketDataViewValue {
  std::shared_ptr<client::CoreClient> core;
};

struct StreamViewValue {
  std::shared_ptr<client::CoreClient> core;
  std::shared_ptr<CallbackSlot> callbacks;
};

TypeCell& market_data_view_type();
TypeCell& stream_view_type();
PyResult<Ref> create_market_data_view(std::shared_ptr<client::CoreClient> core);
PyResult<Ref> create_stream_view(std::shared_ptr<client::CoreClient> core,
                                 std::shared_ptr<CallbackSlot> callbacks);

// Publishes MarketDataView, then StreamView.
PyStatus register_view_classes(PyObject* module);

}  // namespace velqor::py
