// The response stream of one call as its reader sees it. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/grpc/channel_error.hpp"
#include "core/grpc/framing.hpp"
#include "core/grpc/pool.hpp"

namespace velqor::grpc {

namespace detail {
class CallState;
struct ConnectionHandle;
}  // namespace detail

// Owns the call's own claim on its channel's in-flight counter until it is destroyed, turns
// every failure into one ChannelError, and ends for good after its first end or error.
// Destroying a stream that has not ended cancels the call (RST_STREAM CANCEL).
class DeadlineStream {
 public:
  DeadlineStream(std::shared_ptr<detail::ConnectionHandle> conn,
                 std::shared_ptr<detail::CallState> call, InFlightClaim claim,
                 std::uint64_t max_message_size);
  DeadlineStream(DeadlineStream&&) noexcept;
  DeadlineStream& operator=(DeadlineStream&&) noexcept;
  ~DeadlineStream();

  // The next message, nullopt at the end, or the stream's one failure. Every wait honours asio
  // cancellation (operation_aborted); a cancelled read leaves the stream usable.
  asio::awaitable<std::expected<std::optional<Message>, ChannelError>> next();

  // The channel's limit on one message, for readers that size their buffers by it.
  std::uint64_t max_message_size() const { return max_message_size_; }

 private:
  void cancel();

  InFlightClaim claim_;  // released last
  std::shared_ptr<detail::ConnectionHandle> conn_;
  std::shared_ptr<detail::CallState> call_;
  std::uint64_t max_message_size_ = 0;
  bool done_ = false;
};

// The reading operation under its usual name.
inline asio::awaitable<std::expected<std::optional<Message>, ChannelError>> next_response_chunk(
    DeadlineStream& stream) {
  return stream.next();
}

}  // namespace velqor::grpc
