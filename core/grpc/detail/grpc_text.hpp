// The gRPC texts of the status trailers: percent-encoded grpc-message, base64 binary headers,
// the HTTP status fallback.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/grpc/channel_error.hpp"

namespace velqor::grpc::detail {

// "%XX" sequences decoded; malformed sequences are kept as they are.
std::string percent_decode(std::string_view s);

// Standard base64 with or without padding; the error text says what was wrong.
std::expected<std::string, std::string> base64_decode(std::string_view s);

// The gRPC code for a response whose HTTP status is not 200.
std::uint32_t http_status_to_grpc_code(std::string_view status);

// grpc-status, grpc-message and grpc-status-details-bin out of a trailer block, the other
// entries as metadata. Fails as RpcFailed when the status is missing or malformed, or when the
// details are not valid base64.
std::expected<GrpcStatus, ChannelError> parse_status_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace velqor::grpc::detail
