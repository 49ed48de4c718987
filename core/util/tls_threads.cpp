#include "core/util/tls_threads.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>

namespace velqor {
namespace {

// Shared by the threads' two steps, exclusive across fork(); writers first, so that a fork never
// waits behind a stream of threads starting and ending.
pthread_rwlock_t g_steps = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void hold_for_fork() { pthread_rwlock_wrlock(&g_steps); }
void release_in_parent() { pthread_rwlock_unlock(&g_steps); }
// The child's copy also counts the parent's threads that were waiting to take it, which do not
// exist there and would hold it for good once it is released: the child starts a fresh one.
void renew_in_child() {
  const pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  g_steps = fresh;
}

// Registered at load, before any fork handler that waits for another thread: taken last, it waits
// only for steps that wait for nothing of ours.
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(&hold_for_fork, &release_in_parent, &renew_in_child);

}  // namespace

ThreadStep::ThreadStep() noexcept { pthread_rwlock_rdlock(&g_steps); }
ThreadStep::~ThreadStep() { pthread_rwlock_unlock(&g_steps); }

TlsThreadLife::TlsThreadLife() noexcept {
  const ThreadStep step;
  ERR_clear_error();  // the thread's error queue: its first use, which registers the thread
}

TlsThreadLife::~TlsThreadLife() {
  const ThreadStep step;
  OPENSSL_thread_stop();
}

}  // namespace velqor
