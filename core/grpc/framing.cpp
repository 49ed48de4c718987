/*
 * Builds the prefixed body of an outgoing request and cuts an incoming body back into messages,
 * reporting failures as RpcFailed values. The deframer gathers a prefix, checks its flag and
 * length, then collects the payload, keeping its position between feed() calls. Pieces must
 * therefore be fed in order, with finish() asked after the last one.
 */
#include "core/grpc/framing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velqor::grpc {
namespace {

ChannelError rpc_failed(std::uint32_t code, std::string message) {
  return ChannelError{ChannelError::RpcFailed{RpcFailure{code, std::move(message), {}, {}}}};
}

}  // namespace

std::expected<void, ChannelError> check_message_size(std::uint64_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(rpc_failed(
        8, fmt::format("Cannot return body with more than 4GB of data but got {} bytes", n)));
  }
  return {};
}

std::expected<std::string, ChannelError> frame_message(std::span<const std::uint8_t> message) {
  // Must precede the cast below, which would silently drop the high bits of a larger size.
  if (auto ok = check_message_size(message.size()); !ok) return std::unexpected(ok.error());
  const auto n = static_cast<std::uint32_t>(message.size());
  std::string body;
  body.reserve(kMessagePrefixSize + message.size());
  body.push_back(0);  // never compressed
  // Most significant byte first; the cast keeps the low 8 bits, so n = 300 appends 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(n >> shift));
  body.append(reinterpret_cast<const char*>(message.data()), message.size());
  return body;
}

std::expected<void, ChannelError> MessageDeframer::feed(std::span<const std::uint8_t> bytes,
                                                        std::vector<Message>& out) {
  if (failed_) return std::unexpected(*failed_);
  const std::uint8_t* data = bytes.data();
  std::size_t len = bytes.size();
  while (len > 0) {
    if (prefix_have_ < kMessagePrefixSize) {
      const std::size_t take = std::min(len, kMessagePrefixSize - prefix_have_);
      std::memcpy(prefix_ + prefix_have_, data, take);
      prefix_have_ += take;
      data += take;
      len -= take;
      // The input ran out inside the prefix: with 3 bytes kept, the next call takes the remaining
      // 2 first.
      if (prefix_have_ < kMessagePrefixSize) break;
      const std::uint32_t n = message_length(prefix_);
      if (prefix_[0] != 0) {
        failed_ = rpc_failed(13, "compressed message received but no message encoding was agreed");
        return std::unexpected(*failed_);
      }
      if (n > max_) {
        // OUT_OF_RANGE, not RESOURCE_EXHAUSTED: a message over the limit fails the same way on
        // every attempt, so it must not be retried.
        failed_ = rpc_failed(11, fmt::format("Error, decoded message length too large: found {} "
                                             "bytes, the limit is: {} bytes",
                                             n, max_));
        return std::unexpected(*failed_);
      }
      need_ = n;
      partial_.clear();
      partial_.reserve(n);
    }
    // For an empty message take is 0, and the test below completes it in this same pass, even when
    // no input is left.
    const std::size_t take = std::min(len, need_ - partial_.size());
    partial_.insert(partial_.end(), data, data + take);
    data += take;
    len -= take;
    if (partial_.size() == need_) {
      out.push_back(std::move(partial_));
      partial_ = Message();
      prefix_have_ = 0;
      need_ = 0;
    }
  }
  return {};
}

std::expected<void, ChannelError> MessageDeframer::finish() const {
  if (failed_) return std::unexpected(*failed_);
  // prefix_have_ stays at 5 until the payload completes, so this one test covers a cut prefix and
  // a cut payload.
  if (prefix_have_ > 0) return std::unexpected(rpc_failed(13, "stream ended inside a message"));
  return {};
}

}  // namespace velqor::grpc
