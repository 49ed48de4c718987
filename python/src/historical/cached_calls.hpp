// The calls of a market-data view made with a velqor.Cache (`client.market_data.cached(cache)`,
// DESIGN.md "A cache of pulls"): the view is the same class with the cache beside its client, and
// each call of a row-history endpoint it makes, by a method or by a builder it made, is handed to
// the cache's Python code (the package velqor-modules/_cache) once the call's own binding and
// coercion passed, with the request as the builder holds it. The cache makes the client's own
// calls of that request for the days it lacks; every other call is the client's own.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/client/core_client.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"

namespace velqor::py {

// The endpoints a cache keeps by day: the row histories of one symbol over a range of dates, whose
// rows a past day's answer holds whole (not the snapshots, the lists or the answers at a time of
// day).
constexpr bool caches_by_day(const endpoints::EndpointSpec& e) {
  return e.output == endpoints::Output::Ticks && e.streamable && !e.at_time &&
         !e.params.empty() && e.params[0].param == endpoints::Param::Symbol &&
         e.has(endpoints::Param::StartDate);
}

// What a call through the cache makes: the typed list, a stream of chunks to `target` (a
// handler), or a Parquet file at `target` (a path).
enum class CachedRun { List, Stream, Parquet };

// The call of `request` through `cache`: the blocking run's result (refused inside a chunk
// handler, as a blocking call of the client is), or an awaitable of it. `progress` is the call's
// `progress=` argument as given. The cache's Python code is handed the request itself (a private
// `_CachedRequest`), which gives its key, tells whether the client cuts a stretch of its days into
// bands, and makes the client's own call of a stretch, or of the whole.
PyResult<Ref> cached_call(PyObject* cache, const std::shared_ptr<client::CoreClient>& core,
                          const endpoints::RequestBuilder& request, CachedRun run, bool blocking,
                          PyObject* target, PyObject* progress);

// `MarketDataView.cached(cache)`.
MethodSpec cached_view_method();

// Publishes the cache's private entries in velqor._hooks: `cached_endpoints()` (the names of the
// endpoints that caches_by_day keeps), `contract_order(rows)` (the band merge's order of a list's
// rows), `rows_from_arrow(endpoint, data, rows)`, `cached_request(endpoint, *args, **kwargs)` (a
// call's request without a client, for a read of held days alone) and `parquet_sink(path,
// options)` (the library's Parquet file, written a batch at a time).
PyStatus publish_cache_hooks(PyObject* module);

}  // namespace velqor::py
