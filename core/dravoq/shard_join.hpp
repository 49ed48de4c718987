// Join of a sharded buffered pull: takes the band tasks' outcomes in plan order, folds bands that
// answered NotFound before any row, and fails at the first failing band, cancelling the rest.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "core/async/task.hpp"
#include "core/error/error.hpp"
#include "core/observability/log.hpp"

namespace velqor::dravoq {

template <class Ticks>
struct ShardBandOutcome {
  bool rows_seen = false;  // the band had collected a row by the time it ended
  Result<Ticks> result = Ticks{};
};

inline bool is_not_found(const Error& e) {
  const auto* g = e.get<Error::Grpc>();
  return g && g->code == 5;
}

inline Error abnormal_band_error(const async::AbnormalEnd& end) {
  const std::string t = "shard task terminated abnormally: " + async::describe(end);
  return Error::Config{ConfigErrorKind{ConfigErrorKind::Internal{t}}, t, nullptr};
}

namespace detail {

// Takes the outcomes in plan order; stops at the first failing band and leaves the handles after
// it untaken.
template <class Ticks>
asio::awaitable<Result<std::vector<Ticks>>> join_in_plan_order(
    std::vector<async::TaskHandle<ShardBandOutcome<Ticks>>>& handles) {
  constexpr std::string_view kTarget = "velqor::dravoq::shard";
  std::vector<Ticks> collected;
  collected.reserve(handles.size());
  std::optional<Error> stored_not_found;
  for (auto& handle : handles) {
    auto outcome = co_await handle.join();
    handle.release();
    if (!outcome) {
      async::throw_if_out_of_memory(outcome.error());
      co_return std::unexpected(abnormal_band_error(outcome.error()));
    }
    auto& band = *outcome;
    if (band.result) {
      collected.push_back(std::move(*band.result));
      continue;
    }
    Error& err = band.result.error();
    if (!is_not_found(err)) co_return std::unexpected(std::move(err));
    if (band.rows_seen) {
      VELQOR_LOG(obs::Level::Warn, kTarget,
                 "shard band produced rows then reported NotFound; failing the band instead of "
                 "folding it to empty",
                 {"error", err.display()});
      co_return std::unexpected(std::move(err));
    }
    VELQOR_LOG(obs::Level::Debug, kTarget, "empty shard band (NotFound) folded to zero rows");
    if (!stored_not_found) stored_not_found = std::move(err);
  }
  if (stored_not_found) {
    bool any_rows = false;
    for (const auto& c : collected) any_rows = any_rows || c.row_count() > 0;
    if (!any_rows) co_return std::unexpected(std::move(*stored_not_found));
  }
  co_return collected;
}

}  // namespace detail

// Ticks needs row_count(). On failure, and when the join itself is cancelled (the call's
// deadline, or its caller), every band not yet taken is cancelled and awaited to the end of its
// unwinding before the join returns or rethrows: a caller that retries at once finds every
// permit, channel lease and stream claim of the pull free again.
template <class Ticks>
asio::awaitable<Result<std::vector<Ticks>>> join_shard_bands(
    std::vector<async::TaskHandle<ShardBandOutcome<Ticks>>> handles) {
  std::optional<Result<std::vector<Ticks>>> joined;
  std::exception_ptr aborted;
  try {
    joined.emplace(co_await detail::join_in_plan_order<Ticks>(handles));
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted || !*joined) {
    // The wait for the bands' end must not be cut short, also not by the cancellation that is
    // ending the join: a cancelled coroutine cannot await anything until its state is reset.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await async::stop_all(std::span(handles));
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*joined);
}

}  // namespace velqor::dravoq
