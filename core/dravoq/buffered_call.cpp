/*
 * Answers one tick request with all of its rows at once. The entry point refuses unsuitable
 * requests, then picks the body for the endpoint's row type and runs it under the deadline. The
 * body prepares the parameters and asks for a shard plan: with a plan, each band runs as its own
 * task and the results are joined and merged; without one, a single stream is read. Both paths
 * decode through the same reading loop, run anew for each attempt, so rows of a failed attempt are
 * never mixed with those of the next. Errors travel back as values through each layer.
 */
#include "core/dravoq/buffered_call.hpp"

#include <asio/this_coro.hpp>

#include "core/async/task.hpp"
#include "core/dravoq/attempt_loop.hpp"
#include "core/dravoq/deadline.hpp"
#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/request_attempt.hpp"
#include "core/dravoq/shard/band.hpp"
#include "core/dravoq/shard/merge.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "core/dravoq/shard_join.hpp"
#include "core/dravoq/single_stream.hpp"
#include "core/dravoq/stream/collect.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::dravoq {
namespace {

using endpoints::EndpointSpec;

// A stream decoded chunk by chunk into typed rows; `rows_seen` (when given) is set once the
// stream holds a row, and stays set across retries. `tally` (when given) counts the attempt's
// bytes and rows as they arrive.
template <class R>
asio::awaitable<Result<decode::RowAccumulator<R>>> read_stream(grpc::DeadlineStream s,
                                                               decode::StreamScope scope,
                                                               bool* rows_seen,
                                                               AttemptTally* tally) {
  // Local to the attempt: when it fails, the rows gathered so far go with it.
  decode::RowAccumulator<R> acc(scope);
  if (tally) tally->begin_attempt();
  for (;;) {
    auto next = co_await next_response_message(s, tally);
    if (!next) co_return std::unexpected(std::move(next).error());
    // An empty optional is the normal end of the stream, as opposed to the error handled above,
    // and may come before any row has arrived.
    if (!*next) co_return acc;
    // The accumulator knows only its total, so the message's own rows are the difference: 300
    // before and 450 after count as 150.
    const std::size_t before = acc.row_count();
    if (auto ok = decode::accumulate_response_message(acc, **next, s.max_message_size()); !ok) {
      co_return std::unexpected(std::move(ok).error());
    }
    if (tally) tally->rows(acc.row_count() - before);
    // Tests the total and never clears the flag, so a stream without rows leaves it as it was.
    if (rows_seen && acc.row_count() > 0) *rows_seen = true;
  }
}

// Reads one band's stream to its end and turns the accumulator into the band's table. Finishing
// happens inside the attempt, so a failure there is classified for retry like a failed read.
template <class R>
asio::awaitable<Result<decode::BandTicks<R>>> collect_band_ticks(grpc::DeadlineStream s,
                                                                 bool& rows_seen,
                                                                 AttemptTally& tally) {
  auto acc =
      co_await read_stream<R>(std::move(s), decode::StreamScope::Band, &rows_seen, &tally);
  if (!acc) co_return std::unexpected(std::move(acc).error());
  co_return std::move(*acc).finish();
}

// After the band's permit is back, for a band that ended with rows (zero rows included).
void log_band_finished(std::size_t rows, MonoClock::time_point started) {
  VELQOR_LOG(obs::Level::Debug, "velqor::dravoq::endpoints", "shard band finished",
             {"rows", static_cast<std::uint64_t>(rows)},
             {"elapsed_ms",
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - started)
                      .count())});
}

// One band of a sharded pull: its own permit (a plain wait: bands never run inside a handler
// step), its own retry sequence, and its rows decoded as they arrive. Every step of it runs
// inside the band's span (the task is spawned in it).
template <class R>
asio::awaitable<ShardBandOutcome<decode::BandTicks<R>>> band_task(
    std::shared_ptr<const DravoqClient> client, const EndpointSpec* endpoint,
    proto::ParamMessage params, std::shared_ptr<ProgressCounts> progress) {
  // Taken before the permit is asked for, so the logged time includes the wait for it. The client
  // and the parameters are owned by this task, while the endpoint is a plain pointer and must
  // outlive it.
  const auto started = MonoClock::now();
  // Declared outside the attempts, so the outcome still tells of rows seen by an attempt that
  // failed later.
  ShardBandOutcome<decode::BandTicks<R>> out;
  AttemptTally tally(progress.get());
  // One permit covers the whole retry sequence, including the delays between attempts.
  auto permit = co_await client->semaphore().acquire();
  // No restart condition is given, so a retry is allowed even after rows were read: none of them
  // has left the band yet, and nothing can be delivered twice.
  out.result = co_await run_attempts<decode::BandTicks<R>>(
      client->session(), client->config().retry, endpoint->name,
      [&](const auth::SessionToken& token) {
        // The token comes from the retry loop on each attempt, so one made after a session refresh
        // uses the new session.
        return with_request_stream<decode::BandTicks<R>>(
            *client, *endpoint, params, token, [&](grpc::DeadlineStream s) {
              return collect_band_ticks<R>(std::move(s), out.rows_seen, tally);
            });
      });
  permit.release();
  if (out.result) log_band_finished(out.result->row_count(), started);
  // Told for failed bands too, so the count of finished bands can reach the total.
  if (progress) progress->band_done(tally.counted_bytes());
  co_return out;
}

// Spawns a task for each band, waits for them and merges their tables into one.
template <class R>
asio::awaitable<Result<decode::DecodedTicks<R>>> sharded_path(
    const DravoqClient& client, const EndpointSpec& endpoint,
    const endpoints::PreparedRequest& prepared, const std::vector<shard::ShardBand>& bands,
    const std::shared_ptr<ProgressCounts>& progress, MonoClock::time_point start) {
  using Outcome = ShardBandOutcome<decode::BandTicks<R>>;
  // The number of bands is set before any task starts, so it is known before the first one reports
  // its end.
  if (progress) progress->set_bands(bands.size());
  std::vector<async::TaskHandle<Outcome>> handles;
  handles.reserve(bands.size());
  // Each task shares ownership of the client. This needs a client that is already held by a
  // shared_ptr; otherwise the call throws.
  auto self = client.shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& band : bands) {
    // Every band is spawned before the first is awaited, so they overlap as far as the permits
    // allow. Handles keep the order of the plan, and each band gets parameters of its own.
    handles.push_back(async::TaskHandle<Outcome>::spawn(
        executor,
        band_task<R>(self, &endpoint, shard::apply_shard_band(prepared.params, band), progress),
        shard::shard_band_span(band)));
  }
  auto joined = co_await join_shard_bands<decode::BandTicks<R>>(std::move(handles));
  if (!joined) co_return std::unexpected(std::move(joined).error());
  auto merged = shard::merge_band_tables<R>(std::move(*joined));
  // Latency is recorded only for a pull whose bands all joined and merged.
  if (merged) record_latency(endpoint, start);
  co_return merged;
}

// Rows are decoded as the chunks arrive; the latency is recorded once the permit is back, before
// the result (or the extraction failure of the whole response) is made.
template <class R>
asio::awaitable<Result<decode::DecodedTicks<R>>> single_stream_path(
    const DravoqClient& client, const EndpointSpec& endpoint,
    const endpoints::PreparedRequest& prepared, std::span<const void* const> held,
    ProgressCounts* progress, MonoClock::time_point start) {
  AttemptTally tally(progress);
  auto acc = co_await fetch_single_stream<decode::RowAccumulator<R>>(
      client, endpoint, prepared.params, held, start, [&tally](grpc::DeadlineStream s) {
        // No rows-seen flag is passed, because there is no band outcome to carry it.
        return read_stream<R>(std::move(s), decode::StreamScope::Response, nullptr, &tally);
      });
  if (!acc) co_return std::unexpected(std::move(acc).error());
  // Runs outside the fetch, so a failure here is returned without another attempt.
  auto band = decode::finish_response(std::move(*acc));
  if (!band) co_return std::unexpected(std::move(band).error());
  co_return decode::stream_ticks(std::move(*band));
}

// The request and the list of held clients live in this coroutine's frame, so the references
// handed to either path stay valid while it is awaited.
template <class R>
asio::awaitable<Result<AnyDecoded>> body(const DravoqClient& client, const EndpointSpec& endpoint,
                                         endpoints::RequestBuilder request,
                                         std::vector<const void*> held) {
  // Started before the parameters are prepared, so the latency covers that and the planning too.
  const auto start = begin_request(endpoint);
  auto prepared = endpoints::prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  const shard::ShardPlan plan = plan_request(client, endpoint, *prepared, held);
  // (GCC 12 miscompiles co_await inside a conditional expression: keep these as statements.)
  Result<decode::DecodedTicks<R>> decoded;
  // The bands share ownership of the progress counts because they run as separate tasks; the
  // single stream is awaited here and can borrow a plain pointer.
  if (plan) {
    decoded = co_await sharded_path<R>(client, endpoint, *prepared, *plan,
                                       request.shared_progress(), start);
  } else {
    decoded = co_await single_stream_path<R>(client, endpoint, *prepared, held,
                                             request.progress(), start);
  }
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  // Only warns: the rows are already in memory and are returned whatever their size.
  if (endpoint.large_response_warning) {
    warn_large_buffered_response(endpoint.name, decoded->row_count(), endpoint.row_bytes,
                                 client.config().market_data.warn_on_buffered_threshold_bytes);
  }
  // The row type's kind is used as the variant index, so the kinds must be numbered in the order
  // of the alternatives.
  co_return AnyDecoded(std::in_place_index<static_cast<std::size_t>(decode::RowTraits<R>::kind)>,
                       std::move(*decoded));
}

// Turns the endpoint's runtime tick into a compile-time row type through a table with one body for
// each alternative of AnyRows. A tick of 2 picks the third entry, so the two must share their
// order and the tick must lie within the table.
template <std::size_t... I>
asio::awaitable<Result<AnyDecoded>> dispatch(std::index_sequence<I...>, const DravoqClient& client,
                                             const EndpointSpec& endpoint,
                                             endpoints::RequestBuilder request,
                                             std::vector<const void*> held) {
  using Body =
      asio::awaitable<Result<AnyDecoded>> (*)(const DravoqClient&, const EndpointSpec&,
                                              endpoints::RequestBuilder, std::vector<const void*>);
  static constexpr Body bodies[] = {
      &body<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>...};
  return bodies[static_cast<std::size_t>(endpoint.tick)](client, endpoint, std::move(request),
                                                         std::move(held));
}

}  // namespace

// The client is taken by reference and must stay alive until the call has completed.
asio::awaitable<Result<AnyDecoded>> buffered_call(const DravoqClient& client,
                                                  endpoints::RequestBuilder request,
                                                  std::vector<const void*> held) {
  const EndpointSpec& endpoint = request.endpoint();
  // Refused before the dispatch, which would otherwise choose a row type for an endpoint that
  // returns none.
  if (endpoint.output != endpoints::Output::Ticks) {
    // String endpoints (the list endpoints and option_list_dates) run through list_call.
    co_return std::unexpected(Error(Error::Config{
        ConfigErrorKind{ConfigErrorKind::Internal{"endpoint returns strings, not rows"}},
        "endpoint returns strings, not rows", nullptr}));
  }
  // A missing date fails here, before the deadline starts or a permit is taken.
  if (auto dates = request.check_required_dates(); !dates) {
    co_return std::unexpected(std::move(dates).error());
  }
  // Read now because the request is moved into the dispatch below.
  const auto timeout =
      resolve_request_timeout(request.timeout_ms(), client.config().market_data.request_timeout_secs);
  // The dispatch only creates the coroutine, which starts when awaited, so preparation and
  // planning also run under the deadline.
  co_return co_await run_with_deadline<AnyDecoded>(
      timeout, dispatch(std::make_index_sequence<std::variant_size_v<decode::AnyRows>>{}, client,
                        endpoint, std::move(request), std::move(held)));
}

}  // namespace velqor::dravoq
