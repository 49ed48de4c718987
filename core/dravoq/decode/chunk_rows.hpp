// One received chunk straight to typed rows: the payload is read in place (the chunk's bytes or
// this thread's zstd buffer) and converted into rows in one pass, without a DataTable. Callers
// that need the table itself (header checks across chunks, symbols, contract lists, the
// calendar) use decode_response_chunk and extract.
#pragma once

#include <cstdint>

#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"

namespace velqor::decode {

// The rows of `kind` in one chunk: the result of decode_response_chunk followed by extract, with
// the same errors (Decompress, Decode of kind Protobuf, and extraction failures as
// Error::from_extract). A chunk whose payload the one-pass reader does not take, or that fails,
// is decoded the table way, which gives the rows or reports the failure as the table path does.
Result<AnyRows> decode_chunk_rows(TickKind kind, ResponseData&& chunk,
                                  std::uint64_t max_message_size);

}  // namespace velqor::decode
