/*
 * Keeps two arrays of atomics indexed by the value of a Point: a count of failures still to
 * provoke, and a small state machine for holds. A test raises the count with arm(), and fires() on
 * the code's side takes one off for each failure it reports. For a hold, arm_hold() sets the
 * state, the passing thread claims it in hold() and polls there, wait_held() sees it arrive and
 * let_go() releases it. The sides meet only through these atomics, so a wait here is a sleep and
 * another look.
 */
#include "core/util/fault_points.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

namespace velqor::fault_points {
namespace {

// The length of this table also sizes g_armed and g_holds, which are indexed by the enumerator's
// value: the last point, ArrowRowsStored, is 36 and needs 37 rows. A new enumerator without a row
// here would index past both arrays.
constexpr std::array<std::pair<std::string_view, Point>, 37> kNames = {{
    {"dispatcher_spawn", Point::DispatcherSpawn},
    {"thread_spawn", Point::ThreadSpawn},
    {"pool_thread_spawn", Point::PoolThreadSpawn},
    {"thread_blocks", Point::ThreadBlocks},
    {"dispatcher_loop", Point::DispatcherLoop},
    {"dispatcher_end", Point::DispatcherEnd},
    {"blocking_job", Point::BlockingJob},
    {"pending_call", Point::PendingCall},
    {"stop_write_delay", Point::StopWriteDelay},
    {"reconnect_stop", Point::ReconnectStop},
    {"reconnect_restore", Point::ReconnectRestore},
    {"request_checked", Point::RequestChecked},
    {"exit_close", Point::ExitClose},
    {"login_sent", Point::LoginSent},
    {"stop_counted", Point::StopCounted},
    {"stop_join", Point::StopJoin},
    {"stop_ran", Point::StopRan},
    {"reconnect_begun", Point::ReconnectBegun},
    {"given_up_stop", Point::GivenUpStop},
    {"connected", Point::Connected},
    {"record_looked", Point::RecordLooked},
    {"spill_row_group", Point::SpillRowGroup},
    {"table_row_group", Point::TableRowGroup},
    {"recorder_write", Point::RecorderWrite},
    {"recorder_segment", Point::RecorderSegment},
    {"reconnect_waits", Point::ReconnectWaits},
    {"chunk_queued", Point::ChunkQueued},
    {"chunk_turn_ended", Point::ChunkTurnEnded},
    {"recorder_take", Point::RecorderTake},
    {"convert_output", Point::ConvertOutput},
    {"handler_thread_start", Point::HandlerThreadStart},
    {"signal_check", Point::SignalCheck},
    {"arrow_rows", Point::ArrowRows},
    {"arrow_rows_making", Point::ArrowRowsMaking},
    {"arrow_rows_wait", Point::ArrowRowsWait},
    {"arrow_rows_helper", Point::ArrowRowsHelper},
    {"arrow_rows_stored", Point::ArrowRowsStored},
}};

std::array<std::atomic<std::uint32_t>, kNames.size()> g_armed{};

std::atomic<std::uint32_t>& armed(Point point) { return g_armed[static_cast<std::size_t>(point)]; }

// A hold point's state: idle, armed, a thread held there, that thread let go.
enum HoldState : std::uint8_t { kIdle, kArmed, kHeld, kLetGo };
std::array<std::atomic<std::uint8_t>, kNames.size()> g_holds{};

std::atomic<std::uint8_t>& hold_of(Point point) { return g_holds[static_cast<std::size_t>(point)]; }

const std::atomic<bool> g_never{false};  // a hold nothing but let_go() and its limit end

}  // namespace

std::optional<Point> named(std::string_view name) {
  for (const auto& [n, p] : kNames) {
    if (n == name) return p;
  }
  return std::nullopt;
}

void arm(Point point) noexcept { armed(point).fetch_add(1, std::memory_order_relaxed); }

// Takes one arming by compare-and-exchange and stops at zero, so the count cannot wrap below it
// and two threads cannot take the same arming. Armed twice and passed three times, it returns
// true, true, false.
bool fires(Point point) noexcept {
  auto& a = armed(point);
  std::uint32_t n = a.load(std::memory_order_relaxed);
  while (n > 0) {
    if (a.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// A plain store, so arming twice still holds one thread. Arming while a thread is held also frees
// that thread, since its loop goes on only while the state is kHeld.
void arm_hold(Point point) noexcept { hold_of(point).store(kArmed, std::memory_order_release); }

bool wait_held(Point point, std::chrono::milliseconds timeout) noexcept {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The state is read before the clock, so a timeout of zero still looks once.
  while (hold_of(point).load(std::memory_order_acquire) != kHeld) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool let_go(Point point) noexcept {
  auto& h = hold_of(point);
  std::uint8_t state = kHeld;
  if (h.compare_exchange_strong(state, kLetGo, std::memory_order_acq_rel)) return true;
  // The failed exchange has put the actual state into `state`; a hold still armed is withdrawn
  // here, so no later thread stops at it.
  if (state == kArmed) h.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel);
  return false;
}

bool hold_armed(Point point) noexcept {
  return hold_of(point).load(std::memory_order_relaxed) == kArmed;
}

void hold(Point point) noexcept {
  hold(point, g_never);
}

void hold(Point point, const std::atomic<bool>& ends) noexcept {
  auto& h = hold_of(point);
  std::uint8_t armed_state = kArmed;
  // The relaxed load keeps an unarmed pass cheap; the exchange then lets just one of several
  // arriving threads be held, and the others go on.
  if (h.load(std::memory_order_relaxed) != kArmed ||
      !h.compare_exchange_strong(armed_state, kHeld, std::memory_order_acq_rel)) {
    return;
  }
  // Its sleeps are cancellation points, and this frame may not be unwound.
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  const auto until = std::chrono::steady_clock::now() + kHoldLimit;
  while (h.load(std::memory_order_acquire) == kHeld && !ends.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  (void)pthread_setcancelstate(cancel_state, nullptr);
  // Out of time or ended, it is no longer held: a let_go() from now on finds nothing to let go.
  // Let go, the point is idle again, unless the test has already armed it for the next thread.
  std::uint8_t state = kHeld;
  if (!h.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel) && state == kLetGo) {
    h.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel);
  }
}

}  // namespace velqor::fault_points
