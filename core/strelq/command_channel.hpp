// The bounded channel into the I/O thread: many senders, one receiver, first in first out.
// Nobody ever waits on it: a full channel is reported to the sender, and the I/O thread polls it
// between socket reads, and is woken from a read by a queue a quarter full (wake()). It closes
// for the receiver when every sender is gone, and for senders when the receiver is released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/wake_signal.hpp"

namespace velqor::strelq {

struct IoCommand {
  enum class Kind : std::uint8_t { Frame, Stop };
  Kind kind = Kind::Frame;
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;

  static IoCommand frame(std::uint8_t code, std::vector<std::uint8_t> payload) {
    return {Kind::Frame, code, std::move(payload)};
  }
  static IoCommand stop() { return {Kind::Stop, 0, {}}; }
};

inline constexpr std::size_t kCommandCapacity = 16384;

class CommandChannel {
 public:
  enum class SendOutcome : std::uint8_t { Accepted, Full, Closed };
  enum class ReceiveOutcome : std::uint8_t { Command, Empty, Closed };

  // A sending handle; the channel closes for the receiver once every handle is gone.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o);
    Sender& operator=(const Sender& o);
    Sender(Sender&& o) noexcept : channel_(std::move(o.channel_)) {}
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();
    SendOutcome try_send(IoCommand&& command) const;
    explicit operator bool() const { return channel_ != nullptr; }

   private:
    friend class CommandChannel;
    explicit Sender(std::shared_ptr<CommandChannel> c);
    std::shared_ptr<CommandChannel> channel_;
  };

  // A new channel with its first sender.
  static std::pair<std::shared_ptr<CommandChannel>, Sender> create(
      std::size_t capacity = kCommandCapacity);

  // Receiver side (the I/O thread).
  ReceiveOutcome try_receive(IoCommand& out);
  // What try_receive would say is Empty, read without the lock.
  bool idle() const { return idle_.load(std::memory_order_acquire); }
  // Releasing the receiver: queued commands are dropped and every later send is Closed.
  void close_receiver();

  // Raised by the send that makes the queue hold a quarter of its capacity: a receiver waiting
  // in a read takes a burst while the burst still fits, where the end of its read could come
  // only after the queue filled; a few commands wait for that end as before.
  const WakeSignal& wake() const { return wake_; }

  std::size_t capacity() const { return capacity_; }

 private:
  explicit CommandChannel(std::size_t capacity)
      : capacity_(capacity), wake_at_(std::max<std::size_t>(1, capacity / 4)) {}

  mutable std::mutex mutex_;
  std::deque<IoCommand> queue_;
  std::size_t capacity_;
  std::size_t wake_at_;
  WakeSignal wake_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  // The queue is empty and a sender is left: what try_receive would say is Empty, read without
  // the lock by the receiver, which asks after every frame. Written under the lock.
  std::atomic<bool> idle_{false};
  void note_idle() { idle_.store(queue_.empty() && senders_ != 0, std::memory_order_release); }
};

// A send's outcome as the senders report it: a full queue or a gone I/O thread is a Stream
// error of kind Disconnected.
Status command_status(CommandChannel::SendOutcome outcome);

}  // namespace velqor::strelq
