// The TLS library takes a process-wide lock of its own when a thread first uses it and again when
// that thread ends. A fork() while one of the library's threads holds it would leave it held for
// good in the child, whose first TLS use (a login) would then wait forever. So every thread the
// library starts takes both steps under a lock that fork() holds across itself: as its first act
// it makes itself known to the TLS library, and as its last it tells that library it ends.
//
// Starting a thread has the same exposure in the C library itself: a start that reuses the stack
// of an ended thread takes it from the cache and only then frees that stack's old thread-local
// blocks, without any lock that fork() waits for. A child forked in between finds the stack back
// in its cache with those blocks already freed, and its next thread start frees them again (heap
// corruption, an abort). So every start of a library thread is made under the same lock.
#pragma once

namespace velqor {

// Held for the life of a library thread, as the first object of its body.
class TlsThreadLife {
 public:
  TlsThreadLife() noexcept;
  ~TlsThreadLife();
  TlsThreadLife(const TlsThreadLife&) = delete;
  TlsThreadLife& operator=(const TlsThreadLife&) = delete;
};

// Held across one step of a library thread's life that a fork() must not cut: its start (by the
// starting thread, around the construction of the thread's handle) and its two TLS steps.
class ThreadStep {
 public:
  ThreadStep() noexcept;
  ~ThreadStep();
  ThreadStep(const ThreadStep&) = delete;
  ThreadStep& operator=(const ThreadStep&) = delete;
};

}  // namespace velqor
