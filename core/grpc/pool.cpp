/*
 * Spreads calls over a fixed set of channels by counting live claims on each. pick() advances the
 * shared rotation, scans the counters from that start and returns a lease whose InFlightClaim
 * gives its unit back on destruction; likely_home() runs the same scan but changes nothing. Loads
 * and updates are relaxed atomics, so a scan is only an estimate that another thread may outdate
 * at once.
 */
#include "core/grpc/pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/grpc/channel.hpp"

namespace velqor::grpc {

InFlightClaim::InFlightClaim(std::shared_ptr<InFlightCounter> counter)
    : counter_(std::move(counter)) {
  counter_->fetch_add(1, std::memory_order_relaxed);
}

InFlightClaim InFlightClaim::adopt(std::shared_ptr<InFlightCounter> counter) {
  InFlightClaim c;
  c.counter_ = std::move(counter);
  return c;
}

InFlightClaim& InFlightClaim::operator=(InFlightClaim&& o) noexcept {
  if (this != &o) {
    // The unit held so far must go back first, since replacing the pointer alone would leave the
    // old counter one too high.
    release();
    counter_ = std::move(o.counter_);
  }
  return *this;
}

void InFlightClaim::release() {
  if (counter_) {
    counter_->fetch_sub(1, std::memory_order_relaxed);
    // An empty pointer marks the unit as returned, so an explicit release() followed by the
    // destructor subtracts once.
    counter_.reset();
  }
}

ChannelPool::ChannelPool(std::vector<PooledChannel> channels, std::uint64_t rotation)
    : rotation_(rotation) {
  channels_.reserve(channels.size());
  for (auto& c : channels) channels_.push_back(std::make_shared<const PooledChannel>(std::move(c)));
}

std::shared_ptr<ChannelPool> ChannelPool::create(std::vector<PooledChannel> channels,
                                                 std::uint64_t rotation) {
  if (channels.empty()) {
    std::fputs("ChannelPool must hold at least one Channel\n", stderr);
    std::abort();
  }
  return std::make_shared<ChannelPool>(std::move(channels), rotation);
}

std::shared_ptr<ChannelPool> ChannelPool::create(std::vector<PooledChannel> channels) {
  const std::size_t n = channels.size();
  std::uint64_t start = 0;
  // With no channels, n - 1 would wrap; the call below aborts on the empty list instead.
  if (n > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    start = std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }
  return create(std::move(channels), start);
}

ChannelPool::Least ChannelPool::least_loaded(std::size_t start) const {
  Least out{start, channels_[start]->in_flight->load(std::memory_order_relaxed)};
  const std::size_t n = channels_.size();
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    // Strictly less keeps the earlier channel on a tie: counts {2, 1, 1} from start 2 choose
    // channel 2, not 1.
    if (const std::uint64_t c = channels_[i]->in_flight->load(std::memory_order_relaxed);
        c < out.claims) {
      out = {i, c};
    }
  }
  return out;
}

asio::io_context& ChannelPool::likely_home() const {
  const auto start =
      static_cast<std::size_t>(rotation_.load(std::memory_order_relaxed) % channels_.size());
  return channels_[least_loaded(start).index]->channel->home();
}

ChannelLease ChannelPool::pick() const {
  const std::uint64_t r = rotation_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = channels_.size();
  if (n == 1) return ChannelLease(*channels_[0], InFlightClaim(channels_[0]->in_flight));
  const std::size_t start = static_cast<std::size_t>(r % n);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Least best = least_loaded(start);
    const auto& counter = channels_[best.index]->in_flight;
    // Claims first, then checks the count from before the add: if the scan saw 2 and this returns
    // 3, another thread got in between, so the unit is undone and the scan repeated.
    if (counter->fetch_add(1, std::memory_order_relaxed) <= best.claims) {
      return ChannelLease(*channels_[best.index], InFlightClaim::adopt(counter));
    }
    counter->fetch_sub(1, std::memory_order_relaxed);
  }
  // After four lost races the start channel is taken whatever its load, which bounds the loop.
  return ChannelLease(*channels_[start], InFlightClaim(channels_[start]->in_flight));
}

}  // namespace velqor::grpc
