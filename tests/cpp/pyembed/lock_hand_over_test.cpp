// The close's hand-over of the interpreter's lock (let_others_take_it_while): a thread that holds
// the lock, also one that took it without the library (a host's exiting thread), gives it up to
// the threads waiting for it while they wait; a thread that does not hold it never waits for it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "interpreter.hpp"

namespace velqor::py::testing {
namespace {

using namespace std::chrono_literals;

// Far beyond a slow machine's time to hand the lock over, and the most a broken hand-over keeps
// a test waiting.
constexpr auto kBound = 10s;

std::atomic<bool> g_waiting{false};
bool still_waiting() noexcept { return g_waiting.load(); }

class LockHandOver : public PyTest {};

TEST_F(LockHandOver, NeverWaitsForALockItsThreadDoesNotHold) {
  // This thread holds the lock throughout: a thread that asked for it would wait until the end.
  g_waiting = true;
  std::promise<void> returned;
  std::thread other([&] {
    gil::let_others_take_it_while(&still_waiting, 500ms);
    returned.set_value();
  });
  const bool while_held = returned.get_future().wait_for(kBound) == std::future_status::ready;
  g_waiting = false;
  {
    const gil::Release unlocked;  // lets a hand-over that waited for the lock end
    other.join();
  }
  EXPECT_TRUE(while_held) << "the hand-over waited for a lock its thread did not hold";
}

TEST_F(LockHandOver, GivesUpALockItsThreadTookWithoutTheLibrary) {
  std::atomic<bool> delivered{false};
  bool ended_by_delivery = false;
  {
    const gil::Release unlocked;
    std::thread host([&] {
      // As a host's thread holds it: taken through the interpreter, not the library.
      const PyGILState_STATE state = PyGILState_Ensure();
      g_waiting = true;
      std::thread waiter([&] {
        (void)gil::locked([&] { delivered = true; });
        g_waiting = false;
      });
      // Until the waiter has had the lock, at most kBound.
      gil::let_others_take_it_while(&still_waiting, kBound);
      ended_by_delivery = delivered.load();
      PyGILState_Release(state);
      waiter.join();
    });
    host.join();
  }
  EXPECT_TRUE(ended_by_delivery) << "the waiting thread did not get the lock during the hand-over";
}

}  // namespace
}  // namespace velqor::py::testing
