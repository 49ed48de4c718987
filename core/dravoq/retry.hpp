// Retry of historical calls: capped exponential backoff with optional full jitter, the server's
// retry hint, a wall-clock envelope per sequence, and the classification of failed attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/config/config.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

using Nanos = std::chrono::nanoseconds;
using MonoClock = std::chrono::steady_clock;

// The retry group of the client's settings bounds every sequence.
using RetryPolicy = config::RetryConfig;

// A uniform draw of a whole number of nanoseconds in [0, high]; the default uses a per-thread
// generator seeded from the system's random source.
using JitterDraw = std::function<std::uint64_t(std::uint64_t high)>;
std::uint64_t random_up_to(std::uint64_t high);

// Backoff after the failed attempt number `attempt` (jitter included).
Nanos retry_backoff_delay(const RetryPolicy& policy, std::uint32_t attempt,
                          const JitterDraw& draw = random_up_to);

// What is left of the envelope at `now`; nullopt when the envelope is disabled.
std::optional<Nanos> retry_envelope_remaining(const RetryPolicy& policy,
                                              MonoClock::time_point start,
                                              MonoClock::time_point now);

// The delay of one backoff step before retrying after `error`: backoff, raised to the server's
// hint, capped by the envelope. Counts the retry and logs it; the caller sleeps for the result.
Nanos retry_step_delay(std::optional<Nanos> remaining, const RetryPolicy& policy,
                       std::string_view endpoint, const Error& error, std::uint32_t attempt,
                       const JitterDraw& draw = random_up_to);

// How one failed attempt is handled.
enum class Disposition : std::uint8_t {
  Transient,  // may pass by itself: retry with backoff while the budgets allow
  Refresh,    // Unauthenticated before this caller refreshed: refresh the session, retry at once
  Fail,       // ends the call
};
// The classification table; also adds the failure to velqor.grpc.errors when it is counted
// (everything but the refresh case).
Disposition classify_failure(const Error& error, bool session_refreshed, std::string_view endpoint);

// The bookkeeping of one retry sequence (one call, or one band of a sharded call).
class RetrySequence {
 public:
  RetrySequence(const RetryPolicy& policy, MonoClock::time_point start);

  std::uint32_t attempt() const { return attempt_; }
  bool refresh_taken() const { return refresh_taken_; }

  // After a refreshed session: whether the one immediate retry is still available; takes it.
  bool take_refresh_retry();
  // After a transient failure: whether the sequence must give up now (budget or envelope).
  bool exhausted(MonoClock::time_point now) const;
  bool envelope_passed(MonoClock::time_point now) const;
  std::optional<Nanos> remaining(MonoClock::time_point now) const {
    return retry_envelope_remaining(policy_, start_, now);
  }
  void next_attempt() { ++attempt_; }
  const RetryPolicy& policy() const { return policy_; }

 private:
  const RetryPolicy& policy_;
  MonoClock::time_point start_;
  std::uint32_t budget_;
  std::uint32_t attempt_ = 1;
  bool refresh_taken_ = false;
};

// The effective per-call timeout in milliseconds, kept exactly as asked: no per-call value means
// request_timeout_secs (300 s when it is zero); a per-call zero means no deadline (nullopt).
std::optional<std::uint64_t> resolve_request_timeout(std::optional<std::uint64_t> timeout_ms,
                                                     std::uint64_t request_timeout_secs);
// The longest a deadline timer is armed ahead (30 years of 365 days): any timeout beyond it is
// in effect no deadline, and now plus it never overflows the clock.
inline constexpr Nanos kFarDeadline = std::chrono::seconds(946'080'000);
// How far ahead the timer of a `timeout_ms` deadline is armed: the timeout, at most kFarDeadline.
Nanos deadline_timer_delay(std::uint64_t timeout_ms);
// The error of an expired deadline: Timeout with the requested milliseconds.
Error deadline_expired(std::uint64_t timeout_ms);

// One warning when a buffered result is larger than the configured threshold (0 turns it off).
void warn_large_buffered_response(std::string_view endpoint, std::uint64_t row_count,
                                  std::uint64_t bytes_per_row, std::uint64_t threshold_bytes);

}  // namespace velqor::dravoq
