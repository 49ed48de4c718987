#include "core/util/tls_threads.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>

#include "core/util/process.hpp"

namespace velqor {
namespace {

// Shared by the steps, exclusive across fork(); writers first, so that a fork never waits behind
// a stream of steps.
pthread_rwlock_t g_steps = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void hold_for_fork() { pthread_rwlock_wrlock(&g_steps); }
void release_in_parent() { pthread_rwlock_unlock(&g_steps); }
// The child's copy also counts the parent's threads that were waiting to take it, which do not
// exist there and would hold it for good once it is released: the child starts a fresh one.
void renew_in_child() {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_steps = fresh;
}

}  // namespace

namespace detail {

// Right after the process's handler, before the library's others: a fork takes this lock last,
// holding the others while it waits for the steps in flight, which wait for nothing of ours (no
// lock of the library, no log record's delivery, no count).
void register_tls_fork_handlers() {
  static const int registered = [] {
    register_process_fork_handler();
    return pthread_atfork(&hold_for_fork, &release_in_parent, &renew_in_child);
  }();
  (void)registered;
}

}  // namespace detail

namespace {

[[maybe_unused]] const bool g_registered_at_load = (detail::register_tls_fork_handlers(), true);

// The TLS library tears its state down in an exit handler of its own unless its first set-up says
// otherwise, which this is when the library is the first of the process to use it: a library
// thread may still end (taking its leave of that state) or read while the exit handlers run, and
// would find that state freed under it. The process's end frees it all the same.
[[maybe_unused]] const int g_kept_to_the_end =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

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
  if (t_steps++ == 0) pthread_rwlock_rdlock(&g_steps);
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
