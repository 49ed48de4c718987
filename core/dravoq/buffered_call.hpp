// The buffered call of every tick endpoint: normalise the parameters, ask the shard planner,
// then fetch either one stream under one permit or every band in parallel (each band task with
// its own permit), decode into typed rows and return them all at once. One generic body for
// every endpoint; the endpoint table supplies what differs. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <variant>
#include <vector>

#include "core/dravoq/client.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// The decoded result of any tick endpoint; the alternative index is the endpoint's TickKind.
using decode::AnyDecoded;

// The buffered call under the per-call deadline: the required-date checks first, then the body
// bare (timeout_ms 0) or raced against the timeout (absent: the configured request timeout).
// `held` names the clients whose permits the calling handler step holds.
asio::awaitable<Result<AnyDecoded>> buffered_call(const DravoqClient& client,
                                                  endpoints::RequestBuilder request,
                                                  std::vector<const void*> held = {});

}  // namespace velqor::dravoq
