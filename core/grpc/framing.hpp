// gRPC length-prefixed messages: a one-byte compressed flag and a four-byte big-endian length
// before each message. One writer for the request body, one reader for the response body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grpc/channel_error.hpp"

namespace velqor::grpc {

// One received gRPC message, without its 5-byte prefix.
using Message = std::vector<std::uint8_t>;

inline constexpr std::size_t kMessagePrefixSize = 5;

// A message of n bytes fits a prefix when n fits 32 bits; otherwise RpcFailed with status 8
// (RESOURCE_EXHAUSTED) and "Cannot return body with more than 4GB of data but got {n} bytes".
std::expected<void, ChannelError> check_message_size(std::uint64_t n);

// The body of a request that carries `message` uncompressed: the prefix, then the message.
// Fails, before copying anything, as check_message_size does.
std::expected<std::string, ChannelError> frame_message(std::span<const std::uint8_t> message);

// Cuts a response body into messages as its bytes arrive, in pieces of any size. Holds at most
// one message in the making; a message longer than the limit is refused from its prefix, before
// anything of it is kept.
class MessageDeframer {
 public:
  explicit MessageDeframer(std::uint64_t max_message_size) : max_(max_message_size) {}

  // Appends every message that `bytes` completes to `out`. A framing error (a compressed
  // message, a message over the limit) is returned once the messages before it are in `out`;
  // after it the deframer refuses everything with the same error.
  std::expected<void, ChannelError> feed(std::span<const std::uint8_t> bytes,
                                         std::vector<Message>& out);

  // The body has ended: fails with "stream ended inside a message" when a message was started
  // (even its prefix only) and not completed.
  std::expected<void, ChannelError> finish() const;

 private:
  std::uint64_t max_;
  std::uint8_t prefix_[kMessagePrefixSize] = {};
  std::size_t prefix_have_ = 0;
  std::size_t need_ = 0;  // payload length, once the prefix is complete
  Message partial_;
  std::optional<ChannelError> failed_;
};

}  // namespace velqor::grpc
