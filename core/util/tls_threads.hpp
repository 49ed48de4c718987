// The TLS library takes a process-wide lock of its own when a thread first uses it and again when
// that thread ends. A fork() while one of the library's threads holds it would leave it held for
// good in the child, whose first TLS use (a login) would then wait forever. So every thread the
// library starts takes both steps under a lock that fork() holds across itself: as its first act
// it makes itself known to the TLS library, and as its last it tells that library it ends.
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

}  // namespace velqor
