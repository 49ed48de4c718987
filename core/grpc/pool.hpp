// The client's fixed set of HTTP/2 channels and the least-loaded choice among them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace asio {
class io_context;
}

namespace velqor::grpc {

class Channel;

// Live claims on one channel: its leases plus the claims of its open response streams.
using InFlightCounter = std::atomic<std::uint64_t>;

struct PooledChannel {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<InFlightCounter> in_flight = std::make_shared<InFlightCounter>(0);
  std::uint64_t max_message_size = 4 * 1024 * 1024;
};

// One claim on a channel's in-flight counter, released exactly once on destruction.
class InFlightClaim {
 public:
  InFlightClaim() = default;
  // Adds one to the counter.
  explicit InFlightClaim(std::shared_ptr<InFlightCounter> counter);
  // Takes over a unit already added to the counter.
  static InFlightClaim adopt(std::shared_ptr<InFlightCounter> counter);
  InFlightClaim(InFlightClaim&& o) noexcept = default;
  InFlightClaim& operator=(InFlightClaim&& o) noexcept;
  ~InFlightClaim() { release(); }

  void release();
  bool held() const { return counter_ != nullptr; }

 private:
  std::shared_ptr<InFlightCounter> counter_;
};

// One request's claim on one channel of the pool. Movable, not copyable.
class ChannelLease {
 public:
  ChannelLease(const PooledChannel& ch, InFlightClaim claim)
      : channel_(&ch), claim_(std::move(claim)) {}
  ChannelLease(ChannelLease&&) noexcept = default;
  ChannelLease& operator=(ChannelLease&&) noexcept = default;

  const PooledChannel& channel() const { return *channel_; }
  const PooledChannel* operator->() const { return channel_; }

 private:
  const PooledChannel* channel_;
  InFlightClaim claim_;
};

class ChannelPool {
 public:
  // Fatal assertion "ChannelPool must hold at least one Channel" when `channels` is empty.
  static std::shared_ptr<ChannelPool> create(std::vector<PooledChannel> channels);
  // The same with a chosen rotation start (tests).
  static std::shared_ptr<ChannelPool> create(std::vector<PooledChannel> channels,
                                             std::uint64_t rotation);

  // Leases the channel with the fewest claims; ties go to the channel nearest after a rotating
  // start. Lock-free, never blocks, never allocates.
  ChannelLease pick() const;
  // The worker's context of the channel that pick() would lease now (nothing is claimed): where
  // a call that is about to lease one is best started.
  asio::io_context& likely_home() const;

  std::size_t size() const { return channels_.size(); }
  const PooledChannel& channel(std::size_t i) const { return *channels_[i]; }

  explicit ChannelPool(std::vector<PooledChannel> channels, std::uint64_t rotation);

 private:
  // The channel with the fewest claims, the first of them from `start` on, and its claims:
  // pick()'s choice and likely_home()'s alike.
  struct Least {
    std::size_t index;
    std::uint64_t claims;
  };
  Least least_loaded(std::size_t start) const;

  std::vector<std::shared_ptr<const PooledChannel>> channels_;
  mutable std::atomic<std::uint64_t> rotation_;
};

}  // namespace velqor::grpc
