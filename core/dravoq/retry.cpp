/*
 * Decides whether a failed attempt is worth repeating and how long to wait first, and turns
 * timeout settings into deadlines. classify_failure sorts the error; for a transient one
 * RetrySequence tells whether attempts and time remain, and retry_step_delay computes the pause.
 * Nothing here sleeps, refreshes a session or sends a request: the caller does that and then moves
 * the sequence on with next_attempt.
 */
#include "core/dravoq/retry.hpp"

#include <limits>
#include <random>

#include "core/observability/log.hpp"
#include "core/observability/metrics.hpp"

namespace velqor::dravoq {
namespace {

constexpr std::string_view kTarget = "velqor::dravoq::macros";

std::uint64_t to_u64_ns(Nanos d) {
  // A negative duration counts as zero; cast directly it would become an enormous wait.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

Nanos from_u64_ns(std::uint64_t ns) {
  // std::chrono::nanoseconds is signed; values beyond it only arise with absurd settings.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  return Nanos(static_cast<Nanos::rep>(ns > kMax ? kMax : ns));
}

}  // namespace

std::uint64_t random_up_to(std::uint64_t high) {
  if (high == 0) return 0;
  // One generator per thread, so concurrent calls draw without a lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, high)(gen);
}

Nanos retry_backoff_delay(const RetryPolicy& policy, std::uint32_t attempt,
                          const JitterDraw& draw) {
  if (attempt == 0) return Nanos(0);
  // The first failure waits initial_delay and each later one doubles it: 100 ms at attempt 4 is
  // shifted by 3 to 800 ms, which a max_delay of 500 ms cuts to 500 ms. The shift stops at 31, and
  // a 64-bit value shifted that far still fits the 128-bit type, so nothing wraps before the cap
  // is applied.
  const unsigned shift = std::min<std::uint32_t>(attempt - 1, 31);
  unsigned __int128 d = static_cast<unsigned __int128>(to_u64_ns(policy.initial_delay.chrono()))
                        << shift;
  d = std::min<unsigned __int128>(d, to_u64_ns(policy.max_delay.chrono()));
  const std::uint64_t base = d > std::numeric_limits<std::uint64_t>::max()
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(d);
  if (!policy.jitter || base == 0) return from_u64_ns(base);
  // Full jitter: the wait may fall anywhere from zero to base, so base is an upper limit and not a
  // minimum.
  return from_u64_ns(draw(base));
}

std::optional<Nanos> retry_envelope_remaining(const RetryPolicy& policy,
                                              MonoClock::time_point start,
                                              MonoClock::time_point now) {
  if (policy.max_elapsed.is_zero()) return std::nullopt;
  const Nanos elapsed = now - start;
  const Nanos envelope = policy.max_elapsed.chrono();
  // Never negative: a spent envelope leaves zero, while nullopt means there is no limit.
  if (elapsed >= envelope) return Nanos(0);
  return envelope - elapsed;
}

Nanos retry_step_delay(std::optional<Nanos> remaining, const RetryPolicy& policy,
                       std::string_view endpoint, const Error& error, std::uint32_t attempt,
                       const JitterDraw& draw) {
  Nanos delay = retry_backoff_delay(policy, attempt, draw);
  if (const auto* g = error.get<Error::Grpc>(); g && g->retry_after) {
    // The hint can only lengthen the wait, and max_delay still bounds it: with a backoff of 200
    // ms, a hint of 5 s and a max_delay of 2 s the wait is 2 s.
    const Nanos hint = std::min(*g->retry_after, policy.max_delay.chrono());
    if (hint > delay) {
      VELQOR_LOG(obs::Level::Debug, kTarget,
                 "raising retry delay to server-supplied RetryInfo hint",
                 {"endpoint", obs::debug(endpoint)},
                 {"hint_ms", std::chrono::duration_cast<std::chrono::milliseconds>(hint).count()});
      delay = hint;
    }
  }
  // Applied last so that the envelope also limits the server's hint: with 300 ms remaining, a 2 s
  // delay becomes 300 ms.
  if (remaining && *remaining < delay) delay = *remaining;
  metrics::counter_add("velqor.grpc.retries", 1, {{"endpoint", std::string(endpoint)}});
  VELQOR_LOG(obs::Level::Warn, kTarget, "transient gRPC error \u2014 retrying with backoff",
             {"endpoint", obs::debug(endpoint)}, {"attempt", attempt},
             {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
             {"error", error.display()});
  return delay;
}

Disposition classify_failure(const Error& error, bool session_refreshed,
                             std::string_view endpoint) {
  Disposition d = Disposition::Fail;
  if (const auto* g = error.get<Error::Grpc>()) {
    switch (g->code) {
      case 4:
      case 8:
      case 14:
        d = Disposition::Transient;
        break;
      case 16:
        // Returns ahead of the error counter below. Once the session has been refreshed, the same
        // code is counted and ends the call.
        if (!session_refreshed) return Disposition::Refresh;  // not counted
        break;
      default:
        break;
    }
  } else if (const auto* t = error.get<Error::Transport>()) {
    if (t->kind == TransportErrorKind::H2StreamRefused ||
        t->kind == TransportErrorKind::ConnectionClosed) {
      d = Disposition::Transient;
    }
  }
  metrics::counter_add("velqor.grpc.errors", 1, {{"endpoint", std::string(endpoint)}});
  return d;
}

// The budget includes the first attempt, so max_attempts of 3 allows two retries, and 0 still
// allows one attempt. The policy is kept by reference and must outlive the sequence.
RetrySequence::RetrySequence(const RetryPolicy& policy, MonoClock::time_point start)
    : policy_(policy), start_(start), budget_(policy.max_attempts == 0 ? 1 : policy.max_attempts) {}

// Leaves attempt_ alone, so the retry after a refresh uses up none of the budget.
bool RetrySequence::take_refresh_retry() {
  if (refresh_taken_) return false;
  refresh_taken_ = true;
  return true;
}

bool RetrySequence::envelope_passed(MonoClock::time_point now) const {
  // Strictly greater: exactly at the limit the envelope has not passed, though the remaining time
  // is already zero.
  return !policy_.max_elapsed.is_zero() && (now - start_) > policy_.max_elapsed.chrono();
}

bool RetrySequence::exhausted(MonoClock::time_point now) const {
  // Ask before next_attempt, while attempt_ is still the number of the attempt that failed: with a
  // budget of 3, failure 3 gives up.
  return attempt_ >= budget_ || envelope_passed(now);
}

std::optional<std::uint64_t> resolve_request_timeout(std::optional<std::uint64_t> timeout_ms,
                                                     std::uint64_t request_timeout_secs) {
  if (!timeout_ms) {
    const std::uint64_t secs = request_timeout_secs == 0 ? 300 : request_timeout_secs;
    std::uint64_t ms = 0;
    if (__builtin_mul_overflow(secs, std::uint64_t{1000}, &ms)) {
      // Saturates, since a wrapped product could turn a huge setting into a very short timeout.
      ms = std::numeric_limits<std::uint64_t>::max();
    }
    return ms;
  }
  // Zero differs by source: here it switches the deadline off, while a zero request_timeout_secs
  // above selects 300 s.
  if (*timeout_ms == 0) return std::nullopt;
  return timeout_ms;
}

Nanos deadline_timer_delay(std::uint64_t timeout_ms) {
  constexpr auto kFarMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kFarDeadline).count());
  // The minimum comes before the cast, so the value fits the signed type and the conversion to
  // nanoseconds cannot overflow.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kFarMs)));
}

Error deadline_expired(std::uint64_t timeout_ms) { return Error::Timeout{timeout_ms}; }

void warn_large_buffered_response(std::string_view endpoint, std::uint64_t row_count,
                                  std::uint64_t bytes_per_row, std::uint64_t threshold_bytes) {
  if (threshold_bytes == 0) return;
  std::uint64_t bytes_est = 0;
  if (__builtin_mul_overflow(row_count, bytes_per_row, &bytes_est)) {
    // An estimate too large for 64 bits counts as the maximum instead of wrapping below the
    // threshold.
    bytes_est = std::numeric_limits<std::uint64_t>::max();
  }
  if (bytes_est <= threshold_bytes) return;
  VELQOR_LOG(obs::Level::Warn, kTarget,
             "buffered .await returned a large response \u2014 consider .stream(handler) for this "
             "workload (see docs-site/docs/streaming/index.md)",
             {"endpoint", endpoint}, {"row_count", row_count}, {"bytes_est", bytes_est},
             {"threshold_bytes", threshold_bytes});
}

}  // namespace velqor::dravoq
