// A wake-up call that no cancellation can swallow, for a coroutine that waits for a state which
// another thread changes: notify(), from any thread, ends every wait in progress or, when none
// is in progress, is kept for the next wait. A wait cut short (a deadline, a cancel, a race it
// lost) leaves without taking anything, so a notify() that falls right after the cut is kept
// too. Notifies before a wait count as one: a waiter looks at the state it waits for before it
// waits, and a wake only says "look again".
//
// asio 1.22's buffered channels, the obvious tool, cannot do this: after a cancelled receive
// they refuse every send until the next receive starts, and a wake sent in that gap is gone.
// Includes asio's awaitable only; the rest lives in the .cpp.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

namespace velqor::async {

class Wake {
 public:
  Wake();  // copies share one wake

  // Any thread.
  void notify();
  // Returns once notified (at once when a notify() is kept); throws asio's system_error with
  // operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() const;
  // Drops a notify() kept for the next wait. For a waiter about to look at the state it waits
  // for: a notify always follows its change, so the look sees every change a kept notify told
  // of, and the next wait need not end at once only for the waiter to find nothing new. Any
  // thread.
  void forget_kept() const;

  struct State;  // the .cpp's

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velqor::async
