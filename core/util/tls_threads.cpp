#include "core/util/tls_threads.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/util/process.hpp"

namespace velqor {
namespace {

// Shared by the steps, exclusive across fork(); writers first, so that a fork never waits behind
// a stream of steps.
pthread_rwlock_t g_steps = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Closed for good at the exit's edge: from then on only the exiting thread steps (read under
// g_steps, written before the closer takes it).
std::atomic<bool> g_closed{false};
thread_local bool t_exiting = false;

// What the edge waits for: the fence's exit handler reached, and no interpreter still running the
// library. Each side sets its own and then reads the other's, so that whichever comes last sees
// both and closes.
std::atomic<bool> g_exit_handlers_reached{false};
std::atomic<bool> g_awaits_interpreter{false};
// The first closer closes; a second one (the TLS library's clean-up started on another thread
// meanwhile) waits until it has.
std::atomic<bool> g_closing{false};

// The actions run at the edge (registered at load, read at the exit).
std::array<std::atomic<void (*)()>, detail::kExitEdgeActions> g_edge_actions{};

// The flag of the calling library thread that its owner reads (TlsThreadLife).
thread_local std::atomic<bool>* t_parked = nullptr;

void hold_for_fork() { pthread_rwlock_wrlock(&g_steps); }
void release_in_parent() { pthread_rwlock_unlock(&g_steps); }
// The child's copy also counts the parent's threads that were waiting to take it, which do not
// exist there and would hold it for good once it is released: the child starts a fresh one. A
// child forked once the fence closed has only the thread that forked, which steps there alone.
void renew_in_child() {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_steps = fresh;
  if (g_closed.load(std::memory_order_relaxed)) t_exiting = true;
}

// Waits for the steps in flight, none of which waits for anything; the closing thread steps on
// alone. Library threads may still end once the exit handlers run (a client's release that the
// interpreter's teardown started, a thread at its next tick): they park at their last step, and
// so never run the TLS library's own end-of-thread clean-up either.
void close_fence(bool run_actions) {
  if (g_closing.exchange(true, std::memory_order_seq_cst)) {
    while (!g_closed.load(std::memory_order_acquire)) ::sched_yield();
    return;
  }
  if (run_actions) {
    for (auto& slot : g_edge_actions) {
      if (auto* action = slot.load(std::memory_order_acquire)) action();
    }
  }
  t_exiting = true;
  g_closed.store(true, std::memory_order_seq_cst);
  pthread_rwlock_wrlock(&g_steps);
  pthread_rwlock_unlock(&g_steps);
}

// Registered with atexit at load, after the TLS library's clean-up when a program set that
// library up first, so it runs before it: the edge unless an interpreter still runs the library
// (a host that finalizes it from an exit handler registered before the import).
void on_exit_handlers() {
  g_exit_handlers_reached.store(true, std::memory_order_seq_cst);
  if (!g_awaits_interpreter.load(std::memory_order_seq_cst)) close_fence(true);
}

// Run by the TLS library's clean-up (at its exit handler, or called by the program) before it
// frees anything: the edge, come what may. An interpreter that still runs finalizes later without
// the library's threads (its teardown then cannot send over TLS).
void on_tls_cleanup() { close_fence(!g_awaits_interpreter.load(std::memory_order_seq_cst)); }

[[noreturn]] void park_for_good() {
  for (;;) ::pause();
}

// Steps open on this thread: only the outermost takes the lock (a second shared hold would wait
// behind a fork that waits for the first).
thread_local int t_steps = 0;

// Takes the fence for a step of this thread; false, with nothing taken, once the edge has passed
// on any thread but the exiting one.
bool enter_step() {
  if (t_steps > 0) {
    ++t_steps;
    return true;
  }
  pthread_rwlock_rdlock(&g_steps);
  if (g_closed.load(std::memory_order_relaxed) && !t_exiting) {
    // Given back first: the exiting thread may still fork.
    pthread_rwlock_unlock(&g_steps);
    return false;
  }
  t_steps = 1;
  return true;
}

void leave_step() {
  if (--t_steps == 0) pthread_rwlock_unlock(&g_steps);
}

[[noreturn]] void park_refused_step() {
  if (t_parked != nullptr) t_parked->store(true, std::memory_order_release);
  park_for_good();
}

}  // namespace

bool exit_edge_passed() noexcept { return g_closed.load(std::memory_order_acquire); }

namespace detail {

// Right after the process's handler, before the library's others: a fork takes this lock last,
// holding the others while it waits for the steps in flight, which wait for nothing of ours (no
// lock of the library, no log record's delivery, no count).
void register_tls_fork_handlers() {
  static const int registered = [] {
    register_process_fork_handler();
    // The TLS library registers its clean-up as an exit handler at its first set-up unless that
    // set-up says otherwise, which this one does when it is the process's first; otherwise the
    // clean-up is registered already. Either way its start reaches the fence through its own
    // clean-up hook, whichever exit handler runs it, and whenever the program calls it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_atexit(&on_tls_cleanup);
    std::atexit(&on_exit_handlers);
    return pthread_atfork(&hold_for_fork, &release_in_parent, &renew_in_child);
  }();
  (void)registered;
}

void exit_edge_awaits_interpreter() noexcept {
  g_awaits_interpreter.store(true, std::memory_order_seq_cst);
}

void interpreter_ended() noexcept {
  g_awaits_interpreter.store(false, std::memory_order_seq_cst);
  if (g_exit_handlers_reached.load(std::memory_order_seq_cst)) close_fence(true);
}

std::array<void (*)(), kExitEdgeActions> exit_edge_actions() noexcept {
  std::array<void (*)(), kExitEdgeActions> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = g_edge_actions[i].load();
  return out;
}

void at_exit_edge(void (*action)()) noexcept {
  for (auto& slot : g_edge_actions) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, action, std::memory_order_acq_rel)) return;
  }
  std::abort();  // more actions than places: a fault of the library's own registrations
}

}  // namespace detail

namespace {

[[maybe_unused]] const bool g_registered_at_load = (detail::register_tls_fork_handlers(), true);

// Set for the life of a library thread, which takes its leave of the TLS library itself.
thread_local bool t_library_thread = false;

// Takes the thread's leave of the TLS library as it ends, under the lock, for a thread of the
// program's that called into it through the library. Runs before the TLS library's own end-of-
// thread clean-up, which then finds nothing left to do.
struct LeaveAtThreadEnd {
  bool armed = false;
  ~LeaveAtThreadEnd() {
    if (!armed) return;
    const ThreadStep step;
    OPENSSL_thread_stop();
  }
};
thread_local LeaveAtThreadEnd t_leave;

}  // namespace

ThreadStep::ThreadStep() noexcept {
  if (!enter_step()) park_refused_step();
}
ThreadStep::~ThreadStep() { leave_step(); }

ThreadStart::ThreadStart() {
  if (enter_step()) {
    if (!g_closed.load(std::memory_order_relaxed)) return;
    leave_step();
  }
  throw std::system_error(EAGAIN, std::generic_category(), "the process is exiting");
}
ThreadStart::~ThreadStart() { leave_step(); }

TlsCall::TlsCall() noexcept {
  if (!t_library_thread) t_leave.armed = true;
}
TlsCall::~TlsCall() = default;

TlsThreadLife::TlsThreadLife(std::atomic<bool>* parked) noexcept {
  t_library_thread = true;
  t_parked = parked;
  const ThreadStep step;
  ERR_clear_error();  // the thread's error queue: its first use, which registers the thread
}

TlsThreadLife::~TlsThreadLife() {
  const ThreadStep step;
  OPENSSL_thread_stop();
}

}  // namespace velqor
