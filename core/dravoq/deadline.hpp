// The per-call deadline of every call form (buffered, list, chunk streams): races a call body
// against a timer. Whichever ends first, by a result or by an exception, ends the race; the loser
// is cancelled and awaited to the end of its unwinding, so a timed-out body has given back its
// permit, lease and claim before Timeout is reported, and a body that throws (out of memory) is
// reported at once instead of after the deadline.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/async/deadline_wait.hpp"
#include "core/async/race.hpp"
#include "core/dravoq/retry.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// `timeout_ms` as resolve_request_timeout gives it: nullopt runs the body bare. The deadline is
// deadline_timer_delay ahead (saturated, never overflowing the clock); an expiry reports the
// requested milliseconds exactly. The deadline's wait reports how it ended instead of throwing:
// cut short by a body that won, it ends on every call, and an exception each time would cost an
// unwinding. Cut short by the call's own cancellation and first to end, it ends the race as a
// cancelled wait does, with operation_aborted thrown.
template <class T>
asio::awaitable<Result<T>> run_with_deadline(std::optional<std::uint64_t> timeout_ms,
                                             asio::awaitable<Result<T>> body) {
  if (!timeout_ms) co_return co_await std::move(body);
  const auto at = std::chrono::steady_clock::now() + deadline_timer_delay(*timeout_ms);
  auto winner = co_await async::first_to_finish(std::move(body), async::wait_until(at));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  if (const std::error_code ec = std::get<1>(winner)) throw std::system_error(ec);
  co_return std::unexpected(deadline_expired(*timeout_ms));
}

}  // namespace velqor::dravoq
