// The per-call deadline: races a call body against a timer. The loser is cancelled and awaited
// to the end of its unwinding, so a timed-out body has given back its permit, lease and claim
// before Timeout is reported. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "core/dravoq/retry.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// A timeout too large for the clock is armed 30 years ahead: in effect, no deadline.
inline constexpr Nanos kFarDeadline = std::chrono::seconds(946'080'000);

template <class T>
asio::awaitable<Result<T>> run_with_deadline(std::optional<Nanos> timeout,
                                             asio::awaitable<Result<T>> body) {
  using namespace asio::experimental::awaitable_operators;
  if (!timeout) co_return co_await std::move(body);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = asio::steady_timer::clock_type::now();
  const Nanos room = asio::steady_timer::clock_type::time_point::max() - now;
  timer.expires_at(now + (*timeout < room ? *timeout : std::min(kFarDeadline, room)));
  auto winner = co_await (std::move(body) || timer.async_wait(asio::use_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::unexpected(Error(Error::Timeout{timeout_duration_ms(*timeout)}));
}

}  // namespace velqor::dravoq
