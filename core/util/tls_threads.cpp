#include "core/util/tls_threads.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/util/process.hpp"

namespace velqor {
namespace {

// Shared by the steps, exclusive across fork(); writers first, so that a fork never waits behind
// a stream of steps.
pthread_rwlock_t g_steps = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Closed for good once the process's exit handlers reach the fence's: from then on only the
// exiting thread steps (read under g_steps, written before the exit handler takes it).
std::atomic<bool> g_closed{false};
thread_local bool t_exiting = false;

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

// The TLS library's exit handler (registered before this one, so run after it) frees state that a
// thread still stepping or ending would touch: its last use of the library, or the library's own
// end-of-thread clean-up, which a parked thread never reaches either. Library threads still end
// once the exit handlers run (a client's release that the interpreter's teardown started, a
// thread at its next tick). Waits for the steps in flight, none of which waits for anything; the
// exiting thread steps on alone.
void close_at_exit() {
  t_exiting = true;
  g_closed.store(true, std::memory_order_relaxed);
  pthread_rwlock_wrlock(&g_steps);
  pthread_rwlock_unlock(&g_steps);
}

[[noreturn]] void park_for_good() {
  for (;;) ::pause();
}

}  // namespace

namespace detail {

// Right after the process's handler, before the library's others: a fork takes this lock last,
// holding the others while it waits for the steps in flight, which wait for nothing of ours (no
// lock of the library, no log record's delivery, no count). The exit handler comes first among
// the library's, so that it runs after every other exit handler of the library (they run in the
// reverse order), each of which may still need a step.
void register_tls_fork_handlers() {
  static const int registered = [] {
    register_process_fork_handler();
    // The TLS library registers its clean-up as an exit handler at its first set-up unless that
    // set-up says otherwise, which this one does when it is the process's first; otherwise the
    // clean-up is registered already, so it runs after the fence's exit handler.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::atexit(&close_at_exit);
    return pthread_atfork(&hold_for_fork, &release_in_parent, &renew_in_child);
  }();
  (void)registered;
}

}  // namespace detail

namespace {

[[maybe_unused]] const bool g_registered_at_load = (detail::register_tls_fork_handlers(), true);

// Steps open on this thread: only the outermost takes the lock (a second shared hold would wait
// behind a fork that waits for the first).
thread_local int t_steps = 0;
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
  if (t_steps++ > 0) return;
  pthread_rwlock_rdlock(&g_steps);
  if (g_closed.load(std::memory_order_relaxed) && !t_exiting) {
    // Given back first: the exiting thread may still fork.
    pthread_rwlock_unlock(&g_steps);
    park_for_good();
  }
}
ThreadStep::~ThreadStep() {
  if (--t_steps == 0) pthread_rwlock_unlock(&g_steps);
}

TlsCall::TlsCall() noexcept {
  if (!t_library_thread) t_leave.armed = true;
}
TlsCall::~TlsCall() = default;

TlsThreadLife::TlsThreadLife() noexcept {
  t_library_thread = true;
  const ThreadStep step;
  ERR_clear_error();  // the thread's error queue: its first use, which registers the thread
}

TlsThreadLife::~TlsThreadLife() {
  const ThreadStep step;
  OPENSSL_thread_stop();
}

}  // namespace velqor
