// What a client connection may be told besides its credentials and settings. asio-free, so the
// binding can name it.
#pragma once

#include <span>
#include <string>

#include "core/auth/kaevel.hpp"

namespace velqor::dravoq {

// Seams for tests: a shorter login and an extra trust anchor for the fakes' certificates.
struct ConnectOptions {
  auth::LoginOptions login;
  std::string test_trust_anchor_pem;
};

// Semaphore identities of the clients whose permit the current handler step holds. Carried
// explicitly by the call (never thread-local: a coroutine may resume on another thread).
using HeldPermits = std::span<const void* const>;

}  // namespace velqor::dravoq
