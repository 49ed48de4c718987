#include "core/strelq/command_channel.hpp"

#include <fmt/format.h>

namespace velqor::strelq {

CommandChannel::Sender::Sender(std::shared_ptr<CommandChannel> c) : channel_(std::move(c)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
  }
}

CommandChannel::Sender::Sender(const Sender& o) : Sender(o.channel_) {}

CommandChannel::Sender& CommandChannel::Sender::operator=(const Sender& o) {
  if (this != &o) *this = Sender(o);
  return *this;
}

CommandChannel::Sender& CommandChannel::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    Sender dropped(std::move(*this));
    channel_ = std::move(o.channel_);
  }
  return *this;
}

CommandChannel::Sender::~Sender() {
  if (channel_) {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
}

CommandChannel::SendOutcome CommandChannel::Sender::try_send(IoCommand&& command) const {
  if (!channel_) return SendOutcome::Closed;
  CommandChannel& c = *channel_;
  bool wake = false;
  {
    std::lock_guard lock(c.mutex_);
    if (!c.receiver_open_) return SendOutcome::Closed;
    if (c.queue_.size() >= c.capacity_) return SendOutcome::Full;
    c.queue_.push_back(std::move(command));
    wake = c.queue_.size() == c.wake_at_;
  }
  if (wake) c.wake_.raise();
  return SendOutcome::Accepted;
}

std::pair<std::shared_ptr<CommandChannel>, CommandChannel::Sender> CommandChannel::create(
    std::size_t capacity) {
  std::shared_ptr<CommandChannel> c(new CommandChannel(capacity));
  Sender first(c);
  return {std::move(c), std::move(first)};
}

CommandChannel::ReceiveOutcome CommandChannel::try_receive(IoCommand& out) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return ReceiveOutcome::Command;
  }
  return senders_ == 0 ? ReceiveOutcome::Closed : ReceiveOutcome::Empty;
}

void CommandChannel::close_receiver() {
  std::deque<IoCommand> dropped;
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  dropped.swap(queue_);
}

Status command_status(CommandChannel::SendOutcome outcome) {
  switch (outcome) {
    case CommandChannel::SendOutcome::Accepted:
      return {};
    case CommandChannel::SendOutcome::Full:
      return std::unexpected(Error::Stream{
          StreamErrorKind::Disconnected,
          fmt::format("command queue full ({} pending); the I/O thread is draining slower than "
                      "commands arrive \u2014 retry shortly",
                      kCommandCapacity)});
    case CommandChannel::SendOutcome::Closed:
      break;
  }
  return std::unexpected(Error::Stream{StreamErrorKind::Disconnected, "I/O thread has exited"});
}

}  // namespace velqor::strelq
