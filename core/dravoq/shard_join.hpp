// Join of a sharded buffered pull: takes the band tasks' outcomes in plan order, folds bands that
// answered NotFound before any row, and fails at the first failing band, cancelling the rest.
// Includes asio: only for .cpp files.
#pragma once

#include <fmt/format.h>

#include <vector>

#include "core/async/task.hpp"
#include "core/error/error.hpp"
#include "core/observability/log.hpp"
#include "core/util/text.hpp"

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
  std::string t = fmt::format("shard task terminated abnormally: task {}", end.task_id);
  if (end.kind == async::AbnormalEnd::Kind::Cancelled) {
    t += " was cancelled";
  } else if (end.message) {
    t += " panicked with message " + text::quoted(*end.message);
  } else {
    t += " panicked";
  }
  return Error::Config{ConfigErrorKind{ConfigErrorKind::Internal{t}}, t, nullptr};
}

// Ticks needs row_count(). Every handle not taken is released (its task cancelled) on failure
// and when the join itself is dropped.
template <class Ticks>
asio::awaitable<Result<std::vector<Ticks>>> join_shard_bands(
    std::vector<async::TaskHandle<ShardBandOutcome<Ticks>>> handles) {
  constexpr std::string_view kTarget = "velqor::dravoq::shard";
  std::vector<Ticks> collected;
  collected.reserve(handles.size());
  std::optional<Error> stored_not_found;
  for (auto& handle : handles) {
    auto outcome = co_await handle.join();
    handle.release();
    if (auto* end = std::get_if<async::AbnormalEnd>(&outcome)) {
      co_return std::unexpected(abnormal_band_error(*end));
    }
    auto& band = std::get<ShardBandOutcome<Ticks>>(outcome);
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

}  // namespace velqor::dravoq
