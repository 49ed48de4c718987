// Faults the tests provoke where no peer and no setting can: a thread that cannot be started, a
// dispatcher whose own loop fails, a blocking-pool job that throws, a thread held up as on a busy
// machine. Each point, once armed, fails the next time the code passes it, and only then. Nothing
// in the library arms one: the test-only module built beside the extension does, through the
// extension's testing entry. An unarmed point costs one relaxed atomic load, and no lock is
// involved (a fork may happen anywhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velqor::fault_points {

enum class Point : std::uint8_t {
  DispatcherSpawn,  // the spawn of a streaming dispatcher thread fails
  ThreadSpawn,      // the start of any owned thread of the library (OwnedThread) fails
  PoolThreadSpawn,  // the start of a thread of a pool that grows on demand (name lookups) fails
  DispatcherLoop,   // a dispatcher's loop throws before its first pass
  DispatcherEnd,    // a dispatcher's thread body throws once its loop has ended
  BlockingJob,      // a job of the blocking pool throws before its body runs
  PendingCall,      // the interpreter's queue of pending calls refuses one (it is full)
  StopWriteDelay,   // a feed I/O thread that saw its session's stop waits 1 s before writing
};

// The point of a name ("dispatcher_spawn", "thread_spawn", "pool_thread_spawn",
// "dispatcher_loop", "dispatcher_end", "blocking_job", "pending_call", "stop_write_delay").
std::optional<Point> named(std::string_view name);

// Fails the next pass of `point` (arming it twice fails two passes).
void arm(Point point) noexcept;

// True once for every arming of `point`.
bool fires(Point point) noexcept;

// The text of a fault a point provoked.
inline constexpr std::string_view kInjected = "injected fault";

}  // namespace velqor::fault_points
