// The client classes besides Client: `AsyncClient` (the asyncio face of a Client),
// `MarketDataClient` (a Client without the streaming surface), `StreamingClient` (the
// streaming-only client, built without any network traffic), and the module function
// `_blocked_strelq_methods`.
#pragma once

#include "binding/types.hpp"

namespace velqor::py {

TypeCell& async_client_type();
TypeCell& market_data_client_type();
TypeCell& streaming_client_type();

// `_blocked_strelq_methods()`: the names MarketDataClient refuses, in order.
MethodSpec blocked_strelq_methods_function();

}  // namespace velqor::py
