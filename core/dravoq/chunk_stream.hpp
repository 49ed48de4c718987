// The chunk stream of every streamable endpoint: the same request as the buffered call, but each
// response chunk is decoded on its own and handed to the caller's handler (through its
// ChunkRunner) before the next message is read, so nothing of the response accumulates. One
// generic body for every endpoint; the endpoint table supplies what differs. Includes asio: only
// for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "core/dravoq/chunk_handler.hpp"
#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// The chunk stream under the per-call deadline: the required-date checks first (nothing sent),
// then the body bare (timeout_ms 0) or raced against the timeout. A single stream retries and
// restarts after a session refresh only while no chunk with rows has reached the handler; a
// sharded pull runs every band to its end and reports the failed band windows when some rows were
// delivered. A handler that answered Stop ends the call with success. `held`: the permit
// identities of the clients whose handler step the caller runs in.
asio::awaitable<Result<StreamDone>> chunk_stream_call(const DravoqClient& client,
                                                      endpoints::RequestBuilder request,
                                                      std::shared_ptr<ChunkRunner> runner,
                                                      std::vector<const void*> held = {});

}  // namespace velqor::dravoq
