// The per-call deadline of every call form (buffered, list, chunk streams): races a call body
// against a timer. Whichever ends first, by a result or by an exception, ends the race; the loser
// is cancelled and awaited to the end of its unwinding, so a timed-out body has given back its
// permit, lease and claim before Timeout is reported, and a body that throws (out of memory) is
// reported at once instead of after the deadline.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <optional>

#include "core/async/race.hpp"
#include "core/dravoq/retry.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// `timeout_ms` as resolve_request_timeout gives it: nullopt runs the body bare. The timer is
// armed deadline_timer_delay ahead (saturated, never overflowing the clock); an expiry reports
// the requested milliseconds exactly.
template <class T>
asio::awaitable<Result<T>> run_with_deadline(std::optional<std::uint64_t> timeout_ms,
                                             asio::awaitable<Result<T>> body) {
  if (!timeout_ms) co_return co_await std::move(body);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(deadline_timer_delay(*timeout_ms));
  auto winner =
      co_await async::first_to_finish(std::move(body), timer.async_wait(asio::use_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return std::unexpected(deadline_expired(*timeout_ms));
}

}  // namespace velqor::dravoq
