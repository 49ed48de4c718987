/*
 * Wraps one call as a movable reader: next() forwards to the shared CallState until an end or
 * error, and cancel(), run by the destructor and move assignment, cancels the call and drops both
 * handles. A moved-from stream holds null handles, so destroying it cancels nothing.
 */
#include "core/grpc/stream.hpp"

#include "core/grpc/detail/h2_connection.hpp"

namespace velqor::grpc {

DeadlineStream::DeadlineStream(std::shared_ptr<detail::ConnectionHandle> conn,
                               std::shared_ptr<detail::CallState> call, InFlightClaim claim,
                               std::uint64_t max_message_size)
    : claim_(std::move(claim)),
      conn_(std::move(conn)),
      call_(std::move(call)),
      max_message_size_(max_message_size) {}

DeadlineStream::DeadlineStream(DeadlineStream&& o) noexcept
    : claim_(std::move(o.claim_)),
      conn_(std::move(o.conn_)),
      call_(std::move(o.call_)),
      max_message_size_(o.max_message_size_),
      done_(o.done_) {}

DeadlineStream& DeadlineStream::operator=(DeadlineStream&& o) noexcept {
  if (this != &o) {
    // Must precede the assignments, while call_ and conn_ still name the old call and its
    // connection.
    cancel();
    call_ = std::move(o.call_);
    conn_ = std::move(o.conn_);
    claim_ = std::move(o.claim_);
    max_message_size_ = o.max_message_size_;
    done_ = o.done_;
  }
  return *this;
}

DeadlineStream::~DeadlineStream() { cancel(); }

void DeadlineStream::cancel() {
  if (conn_ && call_) conn_->conn->cancel(call_);
  call_.reset();
  conn_.reset();
}

asio::awaitable<std::expected<std::optional<Message>, ChannelError>> DeadlineStream::next() {
  if (done_ || !call_) co_return std::optional<Message>();
  auto item = co_await call_->next();
  // An error sets done_ too, so it is returned once and later reads give nullopt.
  if (!item || !item->has_value()) done_ = true;
  co_return item;
}

}  // namespace velqor::grpc
