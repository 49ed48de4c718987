#include "core/auth/session.hpp"

#include <limits>

#include "core/auth/kaevel_login.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::auth {

LoginFn kaevel_login(LoginOptions options) {
  return [options](LoginRequest r) -> asio::awaitable<Result<AuthResponse>> {
    return kaevel::authenticate(std::move(r.auth_url), std::move(r.console_key),
                                std::move(r.credentials), r.staging, options);
  };
}

std::shared_ptr<Session> Session::create(Params params, LoginFn login) {
  return std::shared_ptr<Session>(new Session(std::move(params), std::move(login)));
}

Session::Session(Params params, LoginFn login)
    : login_(std::move(login)),
      state_{std::move(params.credentials),
             std::move(params.session_id),
             std::move(params.auth_url),
             std::move(params.console_key),
             std::nullopt,
             0,
             0,
             params.staging} {}

asio::awaitable<SessionToken> Session::current_token() const {
  auto read = co_await state_lock_.read();
  co_return SessionToken{state_.session_id, state_.generation};
}

asio::awaitable<std::uint64_t> Session::refresh_attempts() const {
  auto read = co_await state_lock_.read();
  co_return state_.refresh_attempts;
}

asio::awaitable<Result<SessionToken>> Session::refresh(SessionToken stale) {
  std::uint64_t attempts_seen = 0;
  {
    auto read = co_await state_lock_.read();
    if (state_.generation != stale.generation) {
      co_return SessionToken{state_.session_id, state_.generation};
    }
    attempts_seen = state_.refresh_attempts;
  }

  auto refreshing = co_await refresh_lock_.lock();
  std::optional<LoginRequest> request;
  {
    auto read = co_await state_lock_.read();
    if (state_.generation != stale.generation) {
      co_return SessionToken{state_.session_id, state_.generation};
    }
    if (state_.refresh_attempts != attempts_seen) {
      // A login for this generation ran while this caller waited, and failed.
      if (state_.last_failure) {
        co_return std::unexpected(
            Error::auth(state_.last_failure->first, state_.last_failure->second));
      }
      co_return std::unexpected(Error::auth(
          AuthErrorKind::ServerError, "session refresh already failed for this token generation"));
    }
    request.emplace(
        LoginRequest{state_.auth_url, state_.console_key, state_.credentials, state_.staging});
  }

  // Only the refresh lock is held here: token reads go on and see the old identifier.
  Result<AuthResponse> login = co_await login_(std::move(*request));

  Result<SessionToken> out;
  {
    auto write = co_await state_lock_.write();
    if (state_.refresh_attempts != std::numeric_limits<std::uint64_t>::max()) {
      ++state_.refresh_attempts;
    }
    if (login) {
      state_.last_failure.reset();
      state_.session_id = std::move(login->session_id);
      ++state_.generation;
      out = SessionToken{state_.session_id, state_.generation};
    } else {
      if (const auto* auth = login.error().get<Error::Auth>()) {
        state_.last_failure.emplace(auth->kind, auth->message);
      }
      out = std::unexpected(std::move(login.error()));
    }
  }
  // Logged after the state lock is released: a log sink may wait on the interpreter lock.
  if (out) {
    metrics::counter_add("velqor.auth.refresh");
    VELQOR_LOG(obs::Level::Info, "velqor::auth::session", "session refreshed after Unauthenticated",
               {"version", out->generation});
  }
  co_return out;
}

}  // namespace velqor::auth
