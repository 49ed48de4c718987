// The single-stream fetch shared by the buffered bodies and the list calls: one permit held
// across every attempt, a fresh session token and least-loaded channel per attempt, the whole
// response collected into one table. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <span>

#include "core/dravoq/client.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/dravoq/endpoints/endpoint.hpp"
#include "core/dravoq/retry.hpp"
#include "core/proto/request.hpp"

namespace velqor::dravoq {

// The debug event and request counter that open every call, and the instant its latency is
// measured from.
MonoClock::time_point begin_request(const endpoints::EndpointSpec& endpoint);

// Records velqor.grpc.latency_ms from `start` on success; the permit is back before it returns.
asio::awaitable<Result<decode::DataTable>> fetch_single_stream(
    const DravoqClient& client, const endpoints::EndpointSpec& endpoint,
    const proto::ParamMessage& params, std::span<const void* const> held,
    MonoClock::time_point start);

void record_latency(const endpoints::EndpointSpec& endpoint, MonoClock::time_point start);

}  // namespace velqor::dravoq
