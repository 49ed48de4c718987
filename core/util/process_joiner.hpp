// The owner of the library threads no other owner can join: one released on its own thread (a
// thread cannot join itself), or let go by an owner that would not wait for it. Each is joined
// once it is gone, by whoever hands the joiner its next thread or waits for it; no join of it
// ever waits (a thread that has returned may still be inside thread-local destructors that wait
// for a lock, the interpreter's, which the thread handing over the next one may hold).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/util/library_thread.hpp"

namespace velqor {

class ProcessJoiner {
 public:
  // Joins every adopted thread that is gone; true when none is left but those parked for good at
  // the exit's edge. Waits up to `timeout` for the rest (used at interpreter exit).
  static bool join_finished(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  static std::size_t adopted_count();

 private:
  friend class LibraryThread;
  static void adopt(LibraryThread thread) noexcept;
  // Joins and drops the adopted threads that are gone.
  static void reap(std::vector<LibraryThread>& threads) noexcept;
};

}  // namespace velqor
