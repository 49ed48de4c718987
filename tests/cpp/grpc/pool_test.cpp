// Least-loaded choice with rotating ties, without sockets.
#include <gtest/gtest.h>

#include <thread>

#include "core/grpc/pool.hpp"

namespace velqor::grpc {
namespace {

// Checks how the pool chooses a channel, with default-built channels whose in_flight counters are
// set by hand, so nothing connects. The tests fix the counters and the starting rotation, call
// pick, and map the lease back to a position by comparing channel addresses. A lease raises its
// channel's counter until it is destroyed, so how long a test holds it decides what the next pick
// sees.
std::shared_ptr<ChannelPool> pool_with(const std::vector<std::uint64_t>& counts,
                                       std::uint64_t rotation) {
  std::vector<PooledChannel> chans(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) chans[i].in_flight->store(counts[i]);
  return ChannelPool::create(std::move(chans), rotation);
}

std::size_t index_of(const ChannelPool& pool, const ChannelLease& lease) {
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (&pool.channel(i) == &lease.channel()) return i;
  }
  // The size stands for "not found"; it can never equal a valid position.
  return pool.size();
}

TEST(ChannelPool, PicksTheLeastLoadedWithTiesInScanOrder) {
  struct Case {
    std::vector<std::uint64_t> counts;
    std::uint64_t rotation;
    std::size_t want;
  };
  // The scan starts at the rotation modulo the size and keeps the first lowest count. For {0, 2,
  // 0, 2} and rotation 1 it visits 1, 2, 3, 0 and settles on 2, although 0 is equally idle.
  const std::vector<Case> cases = {
      {{0, 2, 0, 2}, 1, 2}, {{3, 1, 1, 0}, 1, 3},
      {{5}, 7, 0},          {{0, 0, 0, 0}, 0xffffffffffffffffull, 3},  // the raw counter modulo N
      {{1, 1, 0, 1}, 3, 2},
  };
  for (const auto& c : cases) {
    auto pool = pool_with(c.counts, c.rotation);
    const auto before = pool->channel(c.want).in_flight->load();
    {
      ChannelLease lease = pool->pick();
      EXPECT_EQ(index_of(*pool, lease), c.want);
      EXPECT_EQ(pool->channel(c.want).in_flight->load(), before + 1);
    }
    EXPECT_EQ(pool->channel(c.want).in_flight->load(), before);  // released exactly once
  }
}

TEST(ChannelPool, IdlePicksRotateAndHeldLeasesSpreadTheLoad) {
  auto pool = pool_with({0, 0, 0, 0}, 2);
  std::vector<std::size_t> seen;
  // The lease is a temporary that dies within this statement, so every pick finds all counters at
  // zero and only the rotation moves.
  for (int i = 0; i < 5; ++i) seen.push_back(index_of(*pool, pool->pick()));
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 3, 0, 1, 2}));

  auto held = pool_with({0, 0, 0, 0}, 0);
  std::vector<ChannelLease> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(held->pick());
  std::vector<std::size_t> got;
  for (const auto& l : leases) got.push_back(index_of(*held, l));
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 2, 3, 0}));
  EXPECT_EQ(held->channel(0).in_flight->load(), 2u);
  leases.clear();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(held->channel(i).in_flight->load(), 0u);
}

TEST(ChannelPool, ConcurrentPicksKeepTheCountersExact) {
  auto pool = pool_with({0, 0, 0}, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ChannelLease a = pool->pick();
        // The moved-from lease must not release as well: a second decrement would leave the
        // counters wrong after the 160,000 picks.
        ChannelLease b = std::move(a);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool->channel(i).in_flight->load(), 0u);
}

TEST(ChannelPoolDeath, EmptyPoolIsAProgrammingError) {
  EXPECT_DEATH(ChannelPool::create({}), "ChannelPool must hold at least one Channel");
}

}  // namespace
}  // namespace velqor::grpc
