// The command queue's wake, seen on its descriptor as the I/O thread's wait sees it: readable
// from the send that makes the queue a quarter full until the receiver takes it, not before, and
// again each time the queue fills back up to a quarter.
#include "core/strelq/command_channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstddef>

namespace velqor::strelq {
namespace {

// Whether a wait on the wake's descriptor would end at once.
bool readable(const WakeSignal& wake) {
  pollfd p{wake.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

IoCommand subscribe() { return IoCommand::frame(21, {0, 0, 0, 1}); }

TEST(CommandChannel, ItsWakeIsRaisedByTheSendThatMakesTheQueueAQuarterFull) {
  struct Case {
    std::size_t capacity;
    std::size_t quarter;  // the send that raises the wake
  };
  const Case cases[] = {
      {kCommandCapacity, kCommandCapacity / 4},
      {8, 2},
      {3, 1},  // less than four: the first send
      {1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto [channel, sender] = CommandChannel::create(c.capacity);
    const WakeSignal& wake = channel->wake();
    ASSERT_GE(wake.fd(), 0) << "no descriptor for the wake";
    EXPECT_FALSE(readable(wake)) << "raised by an empty queue";
    for (std::size_t i = 1; i < c.quarter; ++i) {
      ASSERT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Accepted);
      ASSERT_FALSE(readable(wake)) << "raised at " << i << " of " << c.capacity;
    }
    ASSERT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Accepted);
    EXPECT_TRUE(readable(wake)) << "not raised by the send that made the queue a quarter full";
    wake.take();
    EXPECT_FALSE(readable(wake)) << "still raised once taken";
    // Up to full, and the send that finds it full: nothing raises it again.
    for (std::size_t i = c.quarter; i < c.capacity; ++i) {
      ASSERT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Accepted);
    }
    EXPECT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Full);
    EXPECT_FALSE(readable(wake)) << "raised again past a quarter";
    // The receiver empties the queue, and a burst fills it back up to a quarter.
    IoCommand taken;
    while (channel->try_receive(taken) == CommandChannel::ReceiveOutcome::Command) {
    }
    for (std::size_t i = 1; i < c.quarter; ++i) {
      ASSERT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Accepted);
    }
    EXPECT_FALSE(readable(wake)) << "raised by a refill short of a quarter";
    ASSERT_EQ(sender.try_send(subscribe()), CommandChannel::SendOutcome::Accepted);
    EXPECT_TRUE(readable(wake)) << "not raised by a refill to a quarter";
  }
}

}  // namespace
}  // namespace velqor::strelq
