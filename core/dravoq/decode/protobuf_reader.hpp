// Hand-written reader of the historical service's response messages (ResponseData and the
// DataTable its payload encodes). It follows the standard protobuf merge rules and reports a
// failure with the path of fields it happened in, which a generated decoder does not give.
//
// This header stays free of <expected> and of the core error type so that the fuzz target can
// build the reader alone with another compiler.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode {

// Why a message could not be read: the reason ("invalid varint", "buffer underflow", ...) and
// the (message, field) steps it happened in, innermost first.
struct WireFailure {
  std::string reason;
  std::vector<std::pair<std::string_view, std::string_view>> path;

  // "failed to decode Protobuf message: Price.value: DataValue.data_type: ...: {reason}"
  std::string text() const;
};

// Reads one ResponseData from the bytes of one message; the payload is copied once.
// On failure returns it and leaves `out` unspecified.
[[nodiscard]] std::optional<WireFailure> read_response_data(std::span<const std::uint8_t> bytes,
                                                            ResponseData& out);

// The same read in place: `out` views the payload within `bytes`, copying nothing.
[[nodiscard]] std::optional<WireFailure> read_response_view(std::span<const std::uint8_t> bytes,
                                                            ResponseView& out);

// Reads a DataTable from a chunk payload. The table takes the buffer over; its headers and text
// cells are views into it. On failure returns it and leaves `out` unspecified.
[[nodiscard]] std::optional<WireFailure> read_data_table(std::vector<std::uint8_t> payload,
                                                         DataTable& out);

}  // namespace velqor::decode
