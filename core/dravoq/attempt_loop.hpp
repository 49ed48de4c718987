// The one retry loop around every historical request (buffered bodies, band tasks, list calls,
// chunk streams): read the session token, run an attempt, classify a failure, refresh the
// session once after Unauthenticated, back off between transient failures within the attempt
// budget and the wall-clock envelope. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "core/dravoq/retry.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// Session: `awaitable<Token> current_token()` and `awaitable<Result<Token>> refresh(const Token&)`.
// attempt(token): `awaitable<Result<T>>`. may_restart(): false once a retry would repeat data a
// consumer has already seen (chunk streams); then a failure ends the sequence.
// on_restart(attempt, error): told before the immediate retry that follows a session refresh.
template <class T, class Session, class Attempt, class MayRestart, class OnRestart>
asio::awaitable<Result<T>> run_attempts(Session& session, const RetryPolicy& policy,
                                        std::string_view endpoint, Attempt attempt,
                                        MayRestart may_restart, OnRestart on_restart) {
  RetrySequence seq(policy, MonoClock::now());
  bool session_refreshed = false;
  for (;;) {
    auto token = co_await session.current_token();
    Result<T> outcome = co_await attempt(token);
    if (outcome) co_return outcome;
    Error error = std::move(outcome).error();

    switch (classify_failure(error, session_refreshed, endpoint)) {
      case Disposition::Fail:
        co_return std::unexpected(std::move(error));
      case Disposition::Refresh: {
        auto refreshed = co_await session.refresh(token);
        if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
        session_refreshed = true;
        if (!may_restart() || !seq.take_refresh_retry())
          co_return std::unexpected(std::move(error));
        on_restart(seq.attempt(), error);
        seq.next_attempt();
        continue;
      }
      case Disposition::Transient:
        break;
    }
    if (!may_restart() || seq.exhausted(MonoClock::now()))
      co_return std::unexpected(std::move(error));
    const Nanos delay =
        retry_step_delay(seq.remaining(MonoClock::now()), policy, endpoint, error, seq.attempt());
    if (delay > Nanos(0)) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (seq.envelope_passed(MonoClock::now())) co_return std::unexpected(std::move(error));
    seq.next_attempt();
  }
}

template <class T, class Session, class Attempt, class MayRestart>
asio::awaitable<Result<T>> run_attempts(Session& session, const RetryPolicy& policy,
                                        std::string_view endpoint, Attempt attempt,
                                        MayRestart may_restart) {
  return run_attempts<T>(session, policy, endpoint, std::move(attempt), std::move(may_restart),
                         [](std::uint32_t, const Error&) {});
}

template <class T, class Session, class Attempt>
asio::awaitable<Result<T>> run_attempts(Session& session, const RetryPolicy& policy,
                                        std::string_view endpoint, Attempt attempt) {
  return run_attempts<T>(session, policy, endpoint, std::move(attempt), [] { return true; });
}

}  // namespace velqor::dravoq
