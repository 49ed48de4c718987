// Which calls of an endpoint take `progress` (runtime/progress.hpp), for the methods, the builders
// and the type information alike: the market-data methods and the builders' `list()` and
// `list_async()` of the endpoints whose pulls may be cut into bands. A chunk stream takes it
// whatever its endpoint. An unsharded pull of them reports its bytes and rows alone.
#pragma once

#include "core/dravoq/endpoints/endpoint.hpp"

namespace velqor::py {

constexpr bool reports_progress(const endpoints::EndpointSpec& e) {
  return e.shard != endpoints::ShardRule::Never;
}

}  // namespace velqor::py
