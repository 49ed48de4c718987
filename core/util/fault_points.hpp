// Faults the tests provoke where no peer and no setting can: a thread that cannot be started, a
// dispatcher whose own loop fails, a blocking-pool job that throws, a thread held up as on a busy
// machine. Each point, once armed, fails the next time the code passes it, and only then; a hold
// point, once armed to hold, keeps the next thread that passes it there until the test lets it
// go, so that a race of two threads is run in the one order that shows it. Nothing in the library
// arms one: the tests do, the Python ones through the extension's testing entry. An unarmed point
// costs one relaxed atomic load, and no lock is involved (a fork may happen anywhere).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velqor::fault_points {

enum class Point : std::uint8_t {
  DispatcherSpawn,  // the spawn of a streaming dispatcher thread fails
  ThreadSpawn,      // the start of any owned thread of the library (OwnedThread) fails
  PoolThreadSpawn,  // the start of a thread of a pool that grows on demand (name lookups) fails
  ThreadBlocks,     // a library thread, as it starts, finds no memory for its thread-local blocks
  DispatcherLoop,   // a dispatcher's loop throws before its first pass
  DispatcherEnd,    // a dispatcher's thread body throws once its loop has ended
  BlockingJob,      // a job of the blocking pool throws before its body runs
  PendingCall,      // the interpreter's queue of pending calls refuses one (it is full)
  StopWriteDelay,   // a feed I/O thread that saw its session's stop waits 1 s before writing
  // Hold points:
  ReconnectStop,     // a feed reconnect, before it stops the old session
  ReconnectRestore,  // a feed reconnect, once its new session is live, before it subscribes again
  RequestChecked,    // a subscribe or unsubscribe, once its session's state let it through
  ExitClose,         // the exit's close, once begun, before its first action
  LoginSent,         // a feed login (a start's, a session's own reconnect's), once its credentials
                     // have left, before it reads the answer
  StopCounted,       // a feed stop of the program's, once counted, before it waits for a login
  StopJoin,          // a feed stop, once it has stopped the live session, before the dispatcher's end
  StopRan,           // a feed stop of a Client's, once its stop has run, before it forgets the
                     // callback
  ReconnectBegun,    // a feed reconnect of the state's, as it begins, before it reads the stops
                     // done
  GivenUpStop,       // a feed start given up in its login, before its STOP; let go also once the
                     // exit's stop of the feed waits for it
  Connected,         // a feed start, once connected, before it looks at its give-up and credentials
  RecordLooked,      // a log record for Python, once it found no exit under way, before the lock
  SpillRowGroup,     // a Parquet write of a pull cut into bands, before a row group of its spill
  TableRowGroup,     // a Parquet write of a whole table (a list's, a cached day's), before each
                     // row group
  RecorderWrite,     // a feed recording's writer, before it writes what it took from its queue
  RecorderSegment,   // a feed recording's writer, once it made a segment's file, before the schema
  ReconnectWaits,    // a feed reconnect that found another one's turn under way, before it waits
                     // for it
  ChunkQueued,       // a chunk of a blocking chunk stream, once queued for the caller's thread
  ChunkTurnEnded,    // a blocking chunk stream's thread, once a turn of its wait found no chunk,
                     // before it ends the turn
  RecorderTake,      // a feed recording's writer, before its next take (and its wait for it)
  ConvertOutput,     // a flat-file conversion, once its output's temporary file exists, before
                     // its rows; let go also once its cancelled call waits for it
  HandlerThreadStart,  // the start of a thread of the handler pool (the Python jobs) fails
  SignalCheck,         // a blocking call's wait, once a turn ended, before its signal check takes
                       // the interpreter's lock
  ArrowRows,           // the making of a typed list's rows from its Arrow data finds no memory
  ArrowRowsMaking,     // a typed list made from Arrow data, once a thread took the making of its
                       // rows, before the first row (without the interpreter's lock)
  ArrowRowsWait,       // a thread that found a typed list's rows being made by another, before it
                       // waits for them (without the interpreter's lock)
  ArrowRowsHelper,     // a helper making a typed list's rows, once it took a stretch of them,
                       // before it fills it
  ArrowRowsStored,     // the making thread of a typed list's rows, once it stored them, before
                       // it marks them made (without the interpreter's lock)
};

// The point of a name ("dispatcher_spawn", "thread_spawn", "pool_thread_spawn", "thread_blocks",
// "dispatcher_loop", "dispatcher_end", "blocking_job", "pending_call", "stop_write_delay";
// the hold points "reconnect_stop", "reconnect_restore", "request_checked", "login_sent",
// "exit_close", "stop_counted", "stop_join", "stop_ran", "reconnect_begun", "given_up_stop",
// "connected", "record_looked", "spill_row_group", "table_row_group", "recorder_write",
// "recorder_segment", "reconnect_waits", "chunk_queued", "chunk_turn_ended", "recorder_take",
// "convert_output", "signal_check", "arrow_rows_making", "arrow_rows_wait", "arrow_rows_helper",
// "arrow_rows_stored";
// "handler_thread_start", "arrow_rows").
std::optional<Point> named(std::string_view name);

// Fails the next pass of `point` (arming it twice fails two passes).
void arm(Point point) noexcept;

// True once for every arming of `point`.
bool fires(Point point) noexcept;

// Holds the next thread that passes `point` (a hold point) until let_go(), and at most kHoldLimit,
// so that a test that fails before it lets go leaves no thread held for good.
void arm_hold(Point point) noexcept;
// Whether a thread is held at `point`, waiting up to `timeout` for one to arrive there.
bool wait_held(Point point, std::chrono::milliseconds timeout) noexcept;
// Lets the thread held at `point` go on: false when none was held there (the hold was never
// reached, and is no longer armed; or its limit ran out first).
bool let_go(Point point) noexcept;
// Whether `point` is armed to hold the next thread: a caller that must give a lock up first
// (the interpreter's) does so only then.
bool hold_armed(Point point) noexcept;
// Where the code passes a hold point: the calling thread waits here while the point holds it, as
// on a busy machine, which acts on no cancellation (pthread_cancel) meanwhile: a cancellation sent
// while it is held is acted on at the thread's next cancellation point.
void hold(Point point) noexcept;
// The same, and the hold ends once `ends` is set: a thread the exit gives up is not held through
// the exit's wait for it, as a thread that was only slow would not be.
void hold(Point point, const std::atomic<bool>& ends) noexcept;
inline constexpr std::chrono::seconds kHoldLimit{20};

// The text of a fault a point provoked.
inline constexpr std::string_view kInjected = "injected fault";

}  // namespace velqor::fault_points
