// Reading a response stream to its end. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"
#include "core/grpc/stream.hpp"
#include "core/util/progress.hpp"

namespace velqor::dravoq {

// The next message as it came, nullopt at the end of the stream, or the error (a failed status
// or transport). The message's bytes are counted in `tally` when one is given.
asio::awaitable<Result<std::optional<grpc::Message>>> next_response_message(
    grpc::DeadlineStream& stream, AttemptTally* tally = nullptr);

// The next chunk decoded into its table, nullopt at the end of the stream, or the error (a
// failed status or transport, a message that is no ResponseData, decompression or decoding).
asio::awaitable<Result<std::optional<decode::DataTable>>> next_chunk_table(
    grpc::DeadlineStream& stream);

// Every row of every chunk in one table, with the first chunk's headers; a later chunk with
// other headers is ChunkHeaderDrift. Nothing partial survives a failure.
asio::awaitable<Result<decode::DataTable>> collect_response_stream(grpc::DeadlineStream stream);

}  // namespace velqor::dravoq
