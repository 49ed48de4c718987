#include "core/util/exit_edge.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/util/process.hpp"
#include "core/util/tls_threads.hpp"

namespace velqor {
namespace {

using Clock = std::chrono::steady_clock;
using detail::EdgeAction;

std::atomic<ExitEdgeCause> g_cause{ExitEdgeCause::None};
std::atomic<Clock::rep> g_closed_at{0};  // written before the fence closes

// What the edge waits for: the edge's exit handler reached, and no interpreter still running the
// library. Each side sets its own and then reads the other's, so that whichever comes last sees
// both and closes.
std::atomic<bool> g_exit_handlers_reached{false};
std::atomic<bool> g_awaits_interpreter{false};
// The first closer closes; a second one (the TLS library's clean-up started on another thread
// meanwhile) waits until it has.
std::atomic<bool> g_closing{false};

std::atomic<bool> g_tls_usable{false};

struct ActionSlot {
  std::atomic<EdgeAction> when{EdgeAction::BeforeClose};
  std::atomic<void (*)()> action{nullptr};
};
std::array<ActionSlot, detail::kExitEdgeActions> g_actions{};

// The condition every wait for a thread's end and every EdgeLock waits on: notified as a thread
// settles, as a lock is given back and once the edge has passed. Never destroyed; a forked child
// takes a fresh one (the parent's may count waiters that do not exist there, and a notification
// could wait for them).
struct EdgeCondition {
  std::mutex mutex;
  std::condition_variable changed;
};
std::atomic<EdgeCondition*> g_condition{nullptr};  // made at load (register_exit_edge)
EdgeCondition& condition() { return *g_condition.load(std::memory_order_acquire); }

std::mutex g_waiters_mutex;
EdgeWaiter* g_waiters = nullptr;  // guarded by g_waiters_mutex

// The thread-end record of the calling library thread (TlsThreadLife), which its park reports.
thread_local ThreadEnd* t_end = nullptr;

void run_actions(EdgeAction when) {
  for (ActionSlot& slot : g_actions) {
    auto* action = slot.action.load(std::memory_order_acquire);
    if (action != nullptr && slot.when.load(std::memory_order_relaxed) == when) action();
  }
}

void close(ExitEdgeCause cause, bool interpreter_runs);

}  // namespace

// The registered waiters, a list threaded through them. Its lock is held across fork(): a child
// keeps the forking thread's waiters only, the others' threads do not exist there.
struct EdgeWaiters {
  static std::mutex& mutex() { return g_waiters_mutex; }
  static EdgeWaiter*& head() { return g_waiters; }
  static void link(EdgeWaiter& w) {
    EdgeWaiter*& h = head();
    w.next_ = h;
    w.prev_ = nullptr;
    if (h) h->prev_ = &w;
    h = &w;
  }
  static void unlink(EdgeWaiter& w) {
    if (w.prev_) {
      w.prev_->next_ = w.next_;
    } else if (head() == &w) {
      head() = w.next_;
    } else {
      return;  // not in the list (a forked child dropped it)
    }
    if (w.next_) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
  }
  static void wake_all() {
    std::lock_guard lock(mutex());
    for (EdgeWaiter* w = head(); w != nullptr; w = w->next_) w->wake_(w->context_);
  }
  static void keep_only_this_thread() {
    const pthread_t me = pthread_self();
    EdgeWaiter* w = head();
    head() = nullptr;
    while (w != nullptr) {
      EdgeWaiter* next = w->next_;
      w->prev_ = w->next_ = nullptr;
      if (pthread_equal(w->owner_, me)) link(*w);
      w = next;
    }
  }
};

namespace {

void close(ExitEdgeCause cause, bool interpreter_runs) {
  if (g_closing.exchange(true, std::memory_order_seq_cst)) {
    while (!exit_edge_passed()) ::sched_yield();
    return;
  }
  run_actions(EdgeAction::BeforeClose);
  if (!interpreter_runs) run_actions(EdgeAction::BeforeCloseWithoutInterpreter);
  g_cause.store(cause, std::memory_order_relaxed);
  g_closed_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  detail::close_tls_fence();
  {
    std::lock_guard lock(condition().mutex);
  }
  condition().changed.notify_all();
  EdgeWaiters::wake_all();
  run_actions(EdgeAction::AfterClose);
}

// Registered with atexit at load, after the TLS library's clean-up when a program set that
// library up first, so it runs before it: the edge unless an interpreter still runs the library
// (a host that finalizes it from an exit handler registered before the import).
void on_exit_handlers() {
  g_exit_handlers_reached.store(true, std::memory_order_seq_cst);
  if (!g_awaits_interpreter.load(std::memory_order_seq_cst)) {
    close(ExitEdgeCause::ProcessExit, false);
  }
}

// Run by the TLS library's clean-up (at its exit handler, or called by the program) before it
// frees anything: the edge, come what may. An interpreter that still runs finalizes later without
// the library's threads.
void on_tls_cleanup() {
  const bool at_exit = g_exit_handlers_reached.load(std::memory_order_seq_cst);
  close(at_exit ? ExitEdgeCause::TlsCleanupAtExit : ExitEdgeCause::TlsCleanupByProgram,
        g_awaits_interpreter.load(std::memory_order_seq_cst));
}

void hold_for_fork() {
  EdgeWaiters::mutex().lock();
  condition().mutex.lock();
}
void release_in_parent() {
  condition().mutex.unlock();
  EdgeWaiters::mutex().unlock();
}
void renew_in_child() {
  g_condition.store(new EdgeCondition, std::memory_order_release);
  EdgeWaiters::keep_only_this_thread();
  EdgeWaiters::mutex().unlock();
}

}  // namespace

bool exit_edge_passed() noexcept { return detail::tls_fence_closed(); }

bool exit_edge_closing() noexcept { return g_closing.load(std::memory_order_seq_cst); }

ExitEdgeCause exit_edge_cause() noexcept {
  return exit_edge_passed() ? g_cause.load(std::memory_order_relaxed) : ExitEdgeCause::None;
}

Clock::time_point past_edge_deadline() noexcept {
  if (!exit_edge_passed()) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(g_closed_at.load(std::memory_order_relaxed))) +
         kPastEdgeWait;
}

[[noreturn]] void park_for_good() noexcept {
  if (t_end != nullptr) t_end->mark_parked();
  for (;;) ::pause();
}

bool ThreadEnd::finished() const noexcept {
  return state_.load(std::memory_order_acquire) == kFinished;
}
bool ThreadEnd::parked() const noexcept {
  return state_.load(std::memory_order_acquire) == kParked;
}

void ThreadEnd::mark_finished() noexcept {
  EdgeCondition& c = condition();
  {
    std::lock_guard lock(c.mutex);
    state_.store(kFinished, std::memory_order_release);
  }
  c.changed.notify_all();
}

void ThreadEnd::mark_parked() noexcept {
  EdgeCondition& c = condition();
  {
    std::lock_guard lock(c.mutex);
    state_.store(kParked, std::memory_order_release);
  }
  c.changed.notify_all();
}

bool ThreadEnd::wait_settled(std::optional<Clock::time_point> deadline) const {
  EdgeCondition& c = condition();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (settled()) return true;
    const Clock::time_point until = std::min(deadline.value_or(Clock::time_point::max()),
                                             past_edge_deadline());
    if (Clock::now() >= until) return false;
    if (until == Clock::time_point::max()) {
      c.changed.wait(lock);
    } else {
      c.changed.wait_until(lock, until);
    }
  }
}

bool join_settled(std::thread& thread, const ThreadEnd& end) {
  if (!end.wait_settled() || !end.finished()) return false;
  for (;;) {
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 10'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    if (::pthread_clockjoin_np(thread.native_handle(), nullptr, CLOCK_MONOTONIC, &until) == 0) {
      // Joined through its handle: the object starts over as an empty thread without running
      // its destructor, which would take it for a thread still to be joined.
      ::new (static_cast<void*>(&thread)) std::thread();
      return true;
    }
    if (end.parked() || Clock::now() >= past_edge_deadline()) return false;
  }
}

bool EdgeLock::lock() noexcept {
  EdgeCondition& c = condition();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (exit_edge_passed()) return false;
    if (!held_) {
      held_ = true;
      return true;
    }
    c.changed.wait(lock);
  }
}

void EdgeLock::unlock() noexcept {
  EdgeCondition& c = condition();
  {
    std::lock_guard lock(c.mutex);
    held_ = false;
  }
  c.changed.notify_all();
}

EdgeWaiter::EdgeWaiter(Wake wake, void* context) noexcept
    : wake_(wake), context_(context), owner_(pthread_self()) {
  std::lock_guard lock(EdgeWaiters::mutex());
  EdgeWaiters::link(*this);
}

EdgeWaiter::~EdgeWaiter() {
  std::lock_guard lock(EdgeWaiters::mutex());
  EdgeWaiters::unlink(*this);
}

namespace detail {

void set_this_threads_end(ThreadEnd* end) noexcept { t_end = end; }

void at_exit_edge(EdgeAction when, void (*action)()) noexcept {
  for (ActionSlot& slot : g_actions) {
    void (*empty)() = nullptr;
    if (slot.action.load(std::memory_order_acquire) != nullptr) continue;
    slot.when.store(when, std::memory_order_relaxed);
    if (slot.action.compare_exchange_strong(empty, action, std::memory_order_acq_rel)) return;
  }
  std::abort();  // more actions than places: a fault of the library's own registrations
}

std::array<RegisteredEdgeAction, kExitEdgeActions> exit_edge_actions() noexcept {
  std::array<RegisteredEdgeAction, kExitEdgeActions> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {g_actions[i].when.load(), g_actions[i].action.load()};
  }
  return out;
}

void exit_edge_awaits_interpreter() noexcept {
  g_awaits_interpreter.store(true, std::memory_order_seq_cst);
}

void interpreter_ended() noexcept {
  g_awaits_interpreter.store(false, std::memory_order_seq_cst);
  if (g_exit_handlers_reached.load(std::memory_order_seq_cst)) {
    close(ExitEdgeCause::ProcessExit, false);
  }
}

bool tls_library_usable() noexcept { return g_tls_usable.load(std::memory_order_acquire); }

// The TLS library registers its clean-up as an exit handler at its first set-up unless that
// set-up says otherwise, which this one does when it is the process's first; otherwise the
// clean-up is registered already, before the edge's handler, which then runs first. Either way
// the clean-up's start reaches the edge through the library's own clean-up hooks, whichever exit
// handler runs it, and whenever the program calls it. Those hooks run last registered first: the
// TLS library's own (libssl's among them) are registered by its set-up here, before the edge's.
bool register_exit_edge() {
  static const bool usable = [] {
    register_process_fork_handler();
    g_condition.store(new EdgeCondition, std::memory_order_release);
    pthread_atfork(&hold_for_fork, &release_in_parent, &renew_in_child);
    // Fails once the program has cleaned the TLS library up: nothing of it may be used then.
    bool ok = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    ok = ok && OPENSSL_atexit(&on_tls_cleanup) == 1;
    std::atexit(&on_exit_handlers);
    g_tls_usable.store(ok, std::memory_order_release);
    return ok;
  }();
  return usable;
}

}  // namespace detail

namespace {
[[maybe_unused]] const bool g_registered_at_load = (detail::register_exit_edge(), true);
}  // namespace
}  // namespace velqor
