// `MarketDataView`, the market-data view a Client hands out (`client.market_data`), made afresh
// on every read of the property: the endpoint methods over its own shared reference to the core
// client, so a view taken before the client's close keeps working after it.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/client/core_client.hpp"

namespace velqor::py {

struct MarketDataViewValue {
  std::shared_ptr<client::CoreClient> core;
  // The velqor.Cache its row-history calls go through (`cached(cache)`), or none.
  Ref cache;
  // The Client it came from, whose close its repr and notebook table tell (the view's calls go
  // on through its own core client); none for a view made otherwise.
  Ref client;
};

TypeCell& market_data_view_type();
PyResult<Ref> create_market_data_view(std::shared_ptr<client::CoreClient> core, Ref client = {});
// The notebook's table of `view` (a MarketDataView) under `title`: the service it asks, its
// endpoints and its cache. A new str, or null with the exception set.
PyObject* market_data_view_html(PyObject* view, std::string_view title);

}  // namespace velqor::py
