// The session shared by a client and all its calls: the current session identifier with its
// generation, handed out as SessionToken copies, and the refresh that replaces it by a new login
// after the service answered Unauthenticated. A burst of refreshes for the same generation makes
// one login, and callers queued behind a failed login share its failure.
//
// Includes asio (its methods are coroutines): include only from .cpp files; other headers
// forward-declare `velqor::auth::Session`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/async_rwlock.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/kaevel.hpp"
#include "core/error/error.hpp"

namespace velqor::auth {

// A copy of the session identifier and the generation it belongs to; holding one locks nothing.
struct SessionToken {
  std::string session_id;
  std::uint64_t generation = 0;
};

// What a re-login needs, copied out of the session state before the login runs.
struct LoginRequest {
  std::string auth_url;
  std::string console_key;
  Credentials credentials;
  bool staging = false;
};

// The login a session refreshes with; production uses kaevel_login(), tests inject their own.
using LoginFn = std::function<asio::awaitable<Result<AuthResponse>>(LoginRequest)>;
LoginFn kaevel_login(LoginOptions options = {});

class Session {
 public:
  struct Params {
    std::string session_id;  // from the first successful login
    std::string auth_url;
    std::string console_key;
    bool staging = false;
    Credentials credentials;
  };

  static std::shared_ptr<Session> create(Params params, LoginFn login = kaevel_login());

  // The current identifier and generation. Never fails.
  asio::awaitable<SessionToken> current_token() const;
  // A token to retry with after `stale` met Unauthenticated: the current one when the session
  // moved on since `stale` was read, else the result of one login for this generation (or the
  // remembered failure of that login). A cancelled refresh changes nothing.
  asio::awaitable<Result<SessionToken>> refresh(SessionToken stale);

  // How many refresh logins have finished (saturating); for diagnostics and tests.
  asio::awaitable<std::uint64_t> refresh_attempts() const;

 private:
  struct State {
    Credentials credentials;
    std::string session_id;
    std::string auth_url;
    std::string console_key;
    std::optional<std::pair<AuthErrorKind, std::string>> last_failure;
    std::uint64_t generation = 0;
    std::uint64_t refresh_attempts = 0;
    bool staging = false;
  };

  Session(Params params, LoginFn login);

  LoginFn login_;
  // Lock order: refresh_lock_ before state_lock_, never the other way; state_lock_ is never
  // held across a login.
  async::AsyncMutex refresh_lock_;  // guards no data; serialises refreshes
  mutable async::AsyncRwLock state_lock_;
  State state_;  // guarded by state_lock_
};

}  // namespace velqor::auth
