// gRPC length-prefixed messages: a one-byte compressed flag and a four-byte big-endian length
// before each message. One writer for the request body, one reader for the response body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Where a byte stream of records stands, each record a head of `Head` bytes that gives the
// length of the body after it (`length_of`): the body bytes still to come of the record in
// progress, else how much of the next head has come. It reads only the heads, so it can follow
// bytes that something else consumes, in pieces of any size.
template <std::size_t Head, std::uint32_t (*length_of)(const std::uint8_t*)>
class RecordFollower {
 public:
  // Follows `n` more bytes; `ended()` is called as each record's body ends, an empty one's too.
  template <class Ended>
  void follow(const std::uint8_t* data, std::size_t n, Ended&& ended) {
    while (n > 0) {
      if (left_ > 0) {
        const std::size_t take = std::min<std::size_t>(n, left_);
        left_ -= static_cast<std::uint32_t>(take);
        data += take;
        n -= take;
        if (left_ == 0) ended();
        continue;
      }
      const std::size_t take = std::min(n, Head - have_);
      std::memcpy(head_ + have_, data, take);
      have_ += take;
      data += take;
      n -= take;
      if (have_ == Head) {
        have_ = 0;
        left_ = length_of(head_);
        if (left_ == 0) ended();
      }
    }
  }
  void follow(const std::uint8_t* data, std::size_t n) { follow(data, n, [] {}); }

  // The body bytes still to come of the record in progress (0 between records).
  std::uint32_t left() const { return left_; }

 private:
  std::uint32_t left_ = 0;
  std::uint8_t head_[Head] = {};
  std::size_t have_ = 0;
};

inline std::uint32_t h2_frame_length(const std::uint8_t* head) {
  return (std::uint32_t{head[0]} << 16) | (std::uint32_t{head[1]} << 8) | std::uint32_t{head[2]};
}
inline std::uint32_t message_length(const std::uint8_t* prefix) {
  return (std::uint32_t{prefix[1]} << 24) | (std::uint32_t{prefix[2]} << 16) |
         (std::uint32_t{prefix[3]} << 8) | std::uint32_t{prefix[4]};
}

// HTTP/2 frames (a 9-byte header with a 24-bit length) and gRPC messages (their prefix).
using H2FrameFollower = RecordFollower<9, h2_frame_length>;
using MessageFollower = RecordFollower<kMessagePrefixSize, message_length>;

}  // namespace velqor::grpc
