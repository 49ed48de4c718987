#include "core/strelq/command_channel.hpp"

#include <fmt/format.h>

#include "core/observability/metrics.hpp"

namespace velqor::strelq {
namespace {

// Commands into every queue of the process, and out of them to an I/O thread: a test reads both
// to see that the I/O thread has taken in what was queued, where a burst's acceptance would
// otherwise rest on that thread's getting a CPU in time.
const metrics::Counter& queued_counter() {
  static const metrics::Counter queued("velqor.strelq.commands_queued");
  return queued;
}
const metrics::Counter& taken_counter() {
  static const metrics::Counter taken("velqor.strelq.commands_taken");
  return taken;
}

// Made at load, not by the first send (on a thread that a fork may cut inside a function-local
// static's making, leaving the child that static's guard taken for good). The making takes the
// metrics registry's lock, so that lock's fork handlers are registered first.
[[maybe_unused]] const bool g_counters_at_load =
    (metrics::detail::register_registry_fork_handlers(), queued_counter(), taken_counter(), true);

}  // namespace

CommandChannel::Sender::Sender(std::shared_ptr<CommandChannel> c) : channel_(std::move(c)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
    channel_->note_idle();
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
    channel_->note_idle();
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
    c.idle_.store(false, std::memory_order_release);
    queued_counter().add();  // under the lock, as the take's count: no command is taken uncounted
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
  if (idle_.load(std::memory_order_acquire)) return ReceiveOutcome::Empty;
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    note_idle();
    taken_counter().add();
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
