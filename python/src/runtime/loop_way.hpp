// The way back to an awaitable's event loop once the interpreter's exit hook has begun (DESIGN.md,
// "The interpreter's exit"). From then on no library thread takes the interpreter's lock for a
// thread of the program's, so what an awaitable's work hands its loop (its outcome, a stream
// handler's chunk) is queued without Python and the loop's own thread runs it, with the lock it
// holds as it runs: the loop watches a descriptor (`add_reader`, made on its own thread) that the
// library side writes to. An awaitable attached before the exit hook has its loop asked to watch
// by the hook itself (a call it schedules on the loop while it holds the lock); one attached
// later, by its attach. Nothing here takes a lock: the lists are the interpreter lock's, the
// queues atomic, so no library thread waits for anything to hand a job over, and a fork() finds
// nothing held.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

#include "binding/fault.hpp"
#include "binding/ref.hpp"

namespace velqor::py::detail {

class LoopWatch;

// Work handed to an event loop's own thread.
class LoopJob {
 public:
  // On the loop's thread, with the lock held. A job made for one run frees itself here.
  virtual void run_on_loop() = 0;

 protected:
  LoopJob() = default;
  ~LoopJob() = default;
  LoopJob(const LoopJob&) = delete;
  LoopJob& operator=(const LoopJob&) = delete;

 private:
  friend class LoopWay;
  friend class LoopWatch;
  LoopJob* next_ = nullptr;
};

// One awaitable's way to its loop's thread, part of the awaitable's own state.
class LoopWay {
 public:
  LoopWay() = default;
  LoopWay(const LoopWay&) = delete;
  LoopWay& operator=(const LoopWay&) = delete;

  // With the lock, on the loop's thread, as the awaitable is attached to `loop`: the way is listed
  // until close(), the list keeping `self` (which shares the awaitable's ownership) alive. An
  // awaitable of the exiting thread (`exiting_thread`) is delivered to its loop as before the exit,
  // and never watched for. Once the exit hook has begun any other has its loop watch for it at
  // once. Raised: nothing is listed.
  PyStatus open(std::shared_ptr<LoopWay> self, PyObject* loop, bool exiting_thread);
  // With the lock: the awaitable was delivered, or never started. Jobs still queued are dropped.
  void close() noexcept;
  // The listing's hold on the awaitable, for a job that closes the way it runs on.
  std::shared_ptr<LoopWay> listing() const noexcept { return self_; }

  // Any thread, without the lock: queues `job` for the loop's thread, which runs it once its loop
  // watches for this way (at once, when it watches already).
  void hand(LoopJob& job) noexcept;

  // On the loop's thread, with the lock and an exception set: the loop could not be made to watch
  // for this way, and the awaitable's future gets the exception.
  virtual void fail_on_loop() = 0;

 protected:
  ~LoopWay() = default;

 private:
  friend class LoopWatch;
  friend void watch_loops_at_exit() noexcept;

  std::shared_ptr<LoopWay> self_;  // set while listed
  LoopWay* prev_ = nullptr;
  LoopWay* next_ = nullptr;
  Ref loop_;
  bool exiting_thread_ = false;
  bool asked_ = false;  // the exit hook has asked its loop to watch
  std::atomic<LoopJob*> jobs_{nullptr};
  std::atomic<LoopWatch*> watch_{nullptr};
};

// On the exiting thread, with the lock, as the exit hook begins (gil::set_exit_hook_start): asks
// the loop of every listed awaitable of another thread to watch for it.
void watch_loops_at_exit() noexcept;

}  // namespace velqor::py::detail
