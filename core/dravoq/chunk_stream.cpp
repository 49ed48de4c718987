#include "core/dravoq/chunk_stream.hpp"

#include <fmt/format.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/race.hpp"
#include "core/async/task.hpp"
#include "core/async/wake.hpp"
#include "core/columns/column_set.hpp"
#include "core/dravoq/attempt_loop.hpp"
#include "core/dravoq/deadline.hpp"
#include "core/dravoq/decode/accumulate.hpp"
#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/request_attempt.hpp"
#include "core/dravoq/shard/band.hpp"
#include "core/dravoq/shard_join.hpp"
#include "core/dravoq/single_stream.hpp"
#include "core/dravoq/stream/collect.hpp"
#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/forced_unwind.hpp"
#include "core/util/process.hpp"

namespace velqor::dravoq {
namespace {

using endpoints::EndpointSpec;

// --- the hand-off ---------------------------------------------------------------------------

// Waits for the runner's answer. A cancelled wait resumes at once (operation_aborted) and leaves
// the handler, which may be running on a thread of the caller's, to finish on its own; its answer
// then finds nobody waiting. A runner that throws instead of taking the chunk (it broke its
// contract) ends the call with that fault: nothing may unwind out of the initiation.
asio::awaitable<ChunkAnswer> hand_off(ChunkRunner& runner, decode::AnyDecoded chunk,
                                      ChunkOrigin origin) {
  std::exception_ptr refused;
  std::optional<ChunkAnswer> answer =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<ChunkAnswer>)>(
          [&refused](auto handler, ChunkRunner* runner, decode::AnyDecoded chunk,
                     ChunkOrigin origin) VELQOR_CATCHES_FORCED_UNWIND {
            using Handler = decltype(handler);
            struct Ticket final : ChunkTicket {
              mutable std::mutex mu;
              std::unique_ptr<Handler> waiting;  // guarded by mu
              // A forked child's copy (a handler that forked, the child returning there) belongs
              // to the parent's call: answering it would post to the parent's runtime, whose
              // locks the child may have inherited held. It is left alone, as the call is.
              const pid_t process = this_process();

              // A runner that dropped it unanswered.
              ~Ticket() override {
                if (forked_since(process)) {
                  // Even destroyed, a waiting handler unwinds its coroutines on the parent's
                  // runtime: the child keeps it, unused, for good.
                  (void)waiting.release();
                  return;
                }
                finish(std::nullopt);
              }
              bool wanted() const override {
                std::lock_guard lock(mu);
                return waiting != nullptr;
              }
              void answer(ChunkAnswer a) override { finish(a); }
              void finish(std::optional<ChunkAnswer> a) {
                if (forked_since(process)) return;
                std::unique_ptr<Handler> h;
                {
                  std::lock_guard lock(mu);
                  h = std::move(waiting);
                }
                if (!h) return;
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h = std::move(*h), a]() mutable { std::move(h)(a); });
              }
            };
            auto ticket = std::make_shared<Ticket>();
            ticket->waiting = std::make_unique<Handler>(std::move(handler));
            auto slot = asio::get_associated_cancellation_slot(*ticket->waiting);
            if (slot.is_connected()) {
              slot.assign([w = std::weak_ptr<Ticket>(ticket)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto t = w.lock()) t->finish(std::nullopt);
              });
            }
            try {
              runner->deliver(std::move(chunk), std::move(origin), ticket);
            } catch (const abi::__forced_unwind&) {
              throw;  // a thread being ended unwinds to its end
            } catch (...) {
              refused = std::current_exception();
              ticket->finish(std::nullopt);
            }
          },
          asio::use_awaitable, &runner, std::move(chunk), std::move(origin));
  if (refused) std::rethrow_exception(refused);
  if (!answer) throw std::system_error(asio::error::operation_aborted);
  co_return *answer;
}

// What every stream of one call shares: one FIFO lock around the handler, held from the stop
// test to the handler's answer, and the stop flag a failed handler sets.
struct HandOff {
  HandOff(std::shared_ptr<ChunkRunner> r, std::shared_ptr<ProgressCounts> p)
      : runner(std::move(r)), progress(std::move(p)) {}

  // Sets the stop flag and wakes every band that watches it. Any thread.
  void request_stop() {
    stop.store(true);
    std::vector<async::Wake> woken;
    {
      std::lock_guard lock(watchers_mu_);
      woken = watchers_;
    }
    for (auto& w : woken) w.notify();
  }

  // Returns once the call has stopped (at once when it has stopped already), from a band that
  // waits for it beside its reads.
  asio::awaitable<void> stopped() {
    async::Wake wake;
    {
      std::lock_guard lock(watchers_mu_);
      watchers_.push_back(wake);
    }
    // Watched before the flag is read: a stop either is seen here or wakes the wait.
    while (!stop.load()) co_await wake.wait();
  }

  async::AsyncMutex lock;
  std::atomic<bool> stop{false};
  std::shared_ptr<ChunkRunner> runner;
  // Counts the rows handed to the handler (never taken back: nothing delivered is retried).
  std::shared_ptr<ProgressCounts> progress;

 private:
  std::mutex watchers_mu_;
  std::vector<async::Wake> watchers_;  // guarded by watchers_mu_
};

// The chunk's rows with the columns its stream's headers provide and their symbol; kept at the
// size it was read at, since the handler takes it as it is. The headers go on to the origin.
template <class R>
decode::AnyDecoded chunk_ticks(decode::BandTicks<R>&& chunk, ChunkOrigin& origin) {
  const std::size_t n = chunk.rows.size();
  const decode::SymbolRun all{&chunk.symbols, 0, n};
  decode::DecodedTicks<R> out{
      std::move(chunk.rows),
      columns::list_columns(decode::RowTraits<R>::kind, decode::header_views(chunk.headers),
                            n == 0 ? std::span<const decode::SymbolRun>{}
                                   : std::span<const decode::SymbolRun>(&all, 1),
                            n)};
  origin.headers = std::move(chunk.headers);
  return decode::AnyDecoded(
      std::in_place_index<static_cast<std::size_t>(decode::RowTraits<R>::kind)>, std::move(out));
}

// Which band of how many a stream reads: 0 of 1 for a single stream.
struct BandSlot {
  std::size_t band = 0;
  std::size_t bands = 1;
};

// One chunk through the lock to the handler. `delivered` is set for a chunk with rows before the
// handler runs: whatever it answers, those rows were seen.
template <class R>
asio::awaitable<ChunkAnswer> deliver_chunk(HandOff& h, decode::BandTicks<R> chunk, BandSlot slot,
                                           bool& delivered) {
  const std::size_t rows = chunk.row_count();
  auto guard = co_await h.lock.lock();
  if (h.stop.load()) co_return ChunkAnswer::Stop;
  if (rows > 0) delivered = true;
  if (h.progress) h.progress->add_rows(rows);
  ChunkOrigin origin{slot.band, slot.bands, {}};
  decode::AnyDecoded ticks = chunk_ticks(std::move(chunk), origin);
  ChunkAnswer answer = co_await hand_off(*h.runner, std::move(ticks), std::move(origin));
  if (answer == ChunkAnswer::Stop) h.request_stop();
  co_return answer;
}

// One attempt's stream, chunk by chunk: each chunk's headers are checked against the first
// chunk's, its rows read in one pass, handed off, and only then is the next message read.
template <class R>
asio::awaitable<Result<StreamDone>> read_chunks(grpc::DeadlineStream s, HandOff& h,
                                                BandSlot slot, bool& delivered,
                                                AttemptTally& tally) {
  decode::RowAccumulator<R> acc(decode::StreamScope::Band);
  tally.begin_attempt();
  for (;;) {
    {
      auto next = co_await next_response_message(s, &tally);
      if (!next) co_return std::unexpected(std::move(next).error());
      if (!*next) co_return StreamDone{};
      // The message is freed before the hand-off waits on the handler.
      if (auto ok = decode::accumulate_response_message(acc, **next, s.max_message_size()); !ok) {
        co_return std::unexpected(std::move(ok).error());
      }
    }
    ChunkAnswer answer = co_await deliver_chunk<R>(h, acc.take_chunk(), slot, delivered);
    if (answer == ChunkAnswer::Stop) co_return StreamDone{};
  }
}

// One attempt: after a handler failure no further stream is opened.
template <class R>
asio::awaitable<Result<StreamDone>> stream_attempt(const DravoqClient& client,
                                                   const EndpointSpec& endpoint,
                                                   const proto::ParamMessage& params,
                                                   const auth::SessionToken& token, HandOff& h,
                                                   BandSlot slot, bool& delivered,
                                                   AttemptTally& tally) {
  if (h.stop.load()) co_return StreamDone{};
  co_return co_await with_request_stream<StreamDone>(
      client, endpoint, params, token, [&](grpc::DeadlineStream s) {
        return read_chunks<R>(std::move(s), h, slot, delivered, tally);
      });
}

MonoClock::time_point begin_stream_request(const EndpointSpec& endpoint) {
  VELQOR_LOG(obs::Level::Debug, "velqor::dravoq::endpoints", "gRPC streaming request",
             {"endpoint", endpoint.name});
  metrics::counter_add("velqor.grpc.requests", 1, {{"endpoint", std::string(endpoint.name)}});
  return MonoClock::now();
}

// Told before a stream starts again from its first chunk after a session refresh.
auto restart_notice(const EndpointSpec& endpoint) {
  return [&endpoint](std::uint32_t attempt, const Error& error) {
    VELQOR_LOG(obs::Level::Warn, "velqor::dravoq::macros",
               "session refresh during stream \u2014 restarting from chunk zero",
               {"endpoint", obs::debug(endpoint.name)}, {"attempt", attempt},
               {"error", error.display()});
  };
}

// --- the single stream ----------------------------------------------------------------------

template <class R>
asio::awaitable<Result<StreamDone>> single_stream_path(const DravoqClient& client,
                                                       const EndpointSpec& endpoint,
                                                       const proto::ParamMessage& params,
                                                       std::span<const void* const> held,
                                                       HandOff& h, MonoClock::time_point start) {
  auto permit = co_await client.acquire_request_permit(held);
  if (!permit) co_return std::unexpected(std::move(permit).error());
  bool delivered = false;
  AttemptTally tally(h.progress.get());
  auto out = co_await run_attempts<StreamDone>(
      client.session(), client.config().retry, endpoint.name,
      [&](const auth::SessionToken& token) {
        return stream_attempt<R>(client, endpoint, params, token, h, BandSlot{}, delivered,
                                 tally);
      },
      [&] { return !delivered; }, restart_notice(endpoint));
  permit->release();
  if (out) record_latency(endpoint, start);
  co_return out;
}

// --- the bands ------------------------------------------------------------------------------

struct BandOutcome {
  bool delivered = false;
  std::uint64_t bytes = 0;  // counted by its attempts
  Result<StreamDone> result = StreamDone{};
};

// One band's permit (a plain wait: a pull is never cut inside a handler step), its own retry
// sequence and restart, its chunks handed off under the call's lock.
template <class R>
asio::awaitable<Result<StreamDone>> band_attempts(const DravoqClient& client,
                                                  const EndpointSpec& endpoint,
                                                  const proto::ParamMessage& params, HandOff& h,
                                                  BandSlot slot, bool& delivered,
                                                  std::uint64_t& bytes) {
  auto permit = co_await client.semaphore().acquire();
  AttemptTally tally(h.progress.get());
  auto out = co_await run_attempts<StreamDone>(
      client.session(), client.config().retry, endpoint.name,
      [&](const auth::SessionToken& token) {
        return stream_attempt<R>(client, endpoint, params, token, h, slot, delivered, tally);
      },
      [&] { return !delivered; }, restart_notice(endpoint));
  bytes = tally.counted_bytes();
  permit.release();
  co_return out;
}

// One band of a sharded pull. Once the handler has failed, whatever the band waits for (a
// permit, a silent server, a backoff) is cut off instead of awaited, since its chunks would be
// dropped anyway; the band then ends as one that found the stop flag does: with success, no
// retry and no failure of its own. Every step of it runs inside the band's span (the task is
// spawned in it).
template <class R>
asio::awaitable<BandOutcome> band_stream(std::shared_ptr<const DravoqClient> client,
                                         const EndpointSpec* endpoint, proto::ParamMessage params,
                                         std::shared_ptr<HandOff> h, BandSlot slot) {
  const auto started = MonoClock::now();
  BandOutcome out;
  auto raced = co_await async::first_to_finish(
      band_attempts<R>(*client, *endpoint, params, *h, slot, out.delivered, out.bytes),
      h->stopped());
  if (raced.index() == 0) out.result = std::move(std::get<0>(raced));
  if (h->progress) h->progress->band_done(out.bytes);
  if (obs::level_passes(obs::Level::Debug)) {
    VELQOR_LOG(obs::Level::Debug, "velqor::dravoq::endpoints", "shard band finished",
               {"delivered", out.delivered}, {"ok", out.result.has_value()},
               {"elapsed_ms",
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               MonoClock::now() - started)
                                               .count())});
  }
  co_return out;
}

// The bands that have ended and are not yet taken, in the order they ended; the driver waits on
// it. A band tells its end from its own thread.
class BandEnds {
 public:
  explicit BandEnds(std::size_t bands) { ended_.reserve(bands); }
  void ended(std::size_t band) {
    {
      std::lock_guard lock(mu_);
      ended_.push_back(band);
    }
    wake_.notify();
  }
  // The bands that ended since the last call; waits for one when none did.
  asio::awaitable<std::vector<std::size_t>> next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!ended_.empty()) co_return std::exchange(ended_, {});
      }
      co_await wake_.wait();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> ended_;  // guarded by mu_
  async::Wake wake_;                // some band ended
};

// The driver's record of the bands that ended, taken in the order they ended: bands that found
// nothing (NotFound before any row) are empty; a failed band is told at once, while its siblings
// run on. The verdict makes the call fail with the failed windows when rows reached the handler,
// else with the first failure.
class BandVerdict {
 public:
  explicit BandVerdict(const std::vector<shard::ShardBand>& bands) : bands_(bands) {}

  void ended(std::size_t band, BandOutcome outcome) {
    constexpr std::string_view kTarget = "velqor::dravoq::shard";
    any_delivered_ = any_delivered_ || outcome.delivered;
    if (outcome.result) return;
    Error& err = outcome.result.error();
    if (is_not_found(err) && !outcome.delivered) {
      VELQOR_LOG(obs::Level::Debug, kTarget, "empty shard band (NotFound) folded to zero chunks");
      if (!not_found_) not_found_ = std::move(err);
      return;
    }
    VELQOR_LOG(obs::Level::Warn, kTarget,
               "shard band failed terminally; sibling bands drain to completion",
               {"band", shard::debug_text(bands_[band])}, {"error", err.display()});
    failed_.push_back(band);
    if (!hard_) hard_ = std::move(err);
  }

  Result<StreamDone> finish() && {
    if (hard_ && any_delivered_) {
      std::sort(failed_.begin(), failed_.end());
      Error::PartialShardFetch partial;
      for (std::size_t i : failed_) {
        partial.failed.push_back(FailedBand{bands_[i].start, bands_[i].end, bands_[i].right});
      }
      return std::unexpected(Error(std::move(partial)));
    }
    if (hard_) return std::unexpected(std::move(*hard_));
    if (not_found_ && !any_delivered_) return std::unexpected(std::move(*not_found_));
    return StreamDone{};
  }

 private:
  const std::vector<shard::ShardBand>& bands_;
  bool any_delivered_ = false;
  std::optional<Error> not_found_, hard_;
  std::vector<std::size_t> failed_;
};

// Waits for every band, taking each as it ends; a band's failure never cancels its siblings. When
// the wait itself is cancelled (the deadline, the caller), every band is cancelled and awaited to
// the end of its unwinding before the cancellation goes on.
asio::awaitable<Result<StreamDone>> drive_bands(std::vector<async::TaskHandle<BandOutcome>> handles,
                                                std::shared_ptr<BandEnds> ends,
                                                const std::vector<shard::ShardBand>& bands) {
  BandVerdict verdict(bands);
  std::exception_ptr aborted;
  try {
    for (std::size_t left = handles.size(); left > 0;) {
      for (std::size_t i : co_await ends->next()) {
        --left;
        auto outcome = co_await handles[i].join();
        handles[i].release();
        if (outcome) {
          verdict.ended(i, std::move(*outcome));
        } else {
          async::throw_if_out_of_memory(outcome.error());
          verdict.ended(
              i, BandOutcome{false, 0, std::unexpected(abnormal_band_error(outcome.error()))});
        }
      }
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await async::stop_all(std::span(handles));
    std::rethrow_exception(aborted);
  }
  co_return std::move(verdict).finish();
}

template <class R>
asio::awaitable<Result<StreamDone>> sharded_path(const DravoqClient& client,
                                                 const EndpointSpec& endpoint,
                                                 const endpoints::PreparedRequest& prepared,
                                                 const std::vector<shard::ShardBand>& bands,
                                                 std::shared_ptr<HandOff> h,
                                                 MonoClock::time_point start) {
  std::vector<async::TaskHandle<BandOutcome>> handles;
  handles.reserve(bands.size());
  auto self = client.shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto ends = std::make_shared<BandEnds>(bands.size());
  if (h->progress) h->progress->set_bands(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    handles.push_back(async::TaskHandle<BandOutcome>::spawn(
        executor,
        band_stream<R>(self, &endpoint, shard::apply_shard_band(prepared.params, bands[i]), h,
                       BandSlot{i, bands.size()}),
        shard::shard_band_span(bands[i]), [ends, i] { ends->ended(i); }));
  }
  auto out = co_await drive_bands(std::move(handles), std::move(ends), bands);
  if (out) record_latency(endpoint, start);
  co_return out;
}

// --- the body -------------------------------------------------------------------------------

template <class R>
asio::awaitable<Result<StreamDone>> body(const DravoqClient& client, const EndpointSpec& endpoint,
                                         endpoints::RequestBuilder request,
                                         std::shared_ptr<ChunkRunner> runner,
                                         std::vector<const void*> held) {
  const auto start = begin_stream_request(endpoint);
  auto prepared = endpoints::prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  const shard::ShardPlan plan = plan_request(client, endpoint, *prepared, held);
  auto h = std::make_shared<HandOff>(std::move(runner), request.shared_progress());
  // (GCC 12 miscompiles co_await inside a conditional expression: keep these as statements.)
  Result<StreamDone> out;
  if (plan) {
    out = co_await sharded_path<R>(client, endpoint, *prepared, *plan, h, start);
  } else {
    out = co_await single_stream_path<R>(client, endpoint, prepared->params, held, *h, start);
  }
  co_return out;
}

template <std::size_t... I>
asio::awaitable<Result<StreamDone>> dispatch(std::index_sequence<I...>, const DravoqClient& client,
                                             const EndpointSpec& endpoint,
                                             endpoints::RequestBuilder request,
                                             std::shared_ptr<ChunkRunner> runner,
                                             std::vector<const void*> held) {
  using Body = asio::awaitable<Result<StreamDone>> (*)(
      const DravoqClient&, const EndpointSpec&, endpoints::RequestBuilder,
      std::shared_ptr<ChunkRunner>, std::vector<const void*>);
  static constexpr Body bodies[] = {
      &body<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>...};
  return bodies[static_cast<std::size_t>(endpoint.tick)](client, endpoint, std::move(request),
                                                         std::move(runner), std::move(held));
}

}  // namespace

asio::awaitable<Result<StreamDone>> chunk_stream_call(const DravoqClient& client,
                                                      endpoints::RequestBuilder request,
                                                      std::shared_ptr<ChunkRunner> runner,
                                                      std::vector<const void*> held) {
  const EndpointSpec& endpoint = request.endpoint();
  if (!endpoint.streamable || endpoint.output != endpoints::Output::Ticks || !runner) {
    const std::string text = fmt::format("endpoint {} offers no chunk stream", endpoint.name);
    co_return std::unexpected(
        Error(Error::Config{ConfigErrorKind{ConfigErrorKind::Internal{text}}, text, nullptr}));
  }
  if (auto dates = request.check_required_dates(); !dates) {
    co_return std::unexpected(std::move(dates).error());
  }
  const auto timeout = resolve_request_timeout(request.timeout_ms(),
                                               client.config().market_data.request_timeout_secs);
  co_return co_await run_with_deadline<StreamDone>(
      timeout, dispatch(std::make_index_sequence<std::variant_size_v<decode::AnyRows>>{}, client,
                        endpoint, std::move(request), std::move(runner), std::move(held)));
}

}  // namespace velqor::dravoq
