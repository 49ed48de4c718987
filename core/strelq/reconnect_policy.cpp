/*
 * Turns a disconnect reason into the next step: give up, retry after a delay, or ask a callback.
 * decide() classifies the reason and branches on the policy; decide_auto() then counts the
 * attempt, checks the limits and works out the delay. Under a custom policy the callback's answer
 * comes back through custom_answer(). Counters, the run's start and the preferred server last
 * between calls, so decide() is to be called once per disconnect.
 */
#include "core/strelq/reconnect_policy.hpp"

#include <algorithm>
#include <limits>

#include "core/observability/log.hpp"

namespace velqor::strelq {
namespace {

constexpr std::string_view kTarget = "velqor::strelq::io_loop";
using std::chrono::nanoseconds;

// Clamps before narrowing, so a huge wait becomes the longest duration instead of a negative one.
nanoseconds from_ns(unsigned __int128 ns) {
  constexpr auto kMax =
      static_cast<unsigned __int128>(std::numeric_limits<nanoseconds::rep>::max());
  return nanoseconds(static_cast<nanoseconds::rep>(std::min(ns, kMax)));
}

nanoseconds millis(std::uint64_t ms) {
  return from_ns(static_cast<unsigned __int128>(ms) * 1'000'000u);
}

std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

}  // namespace

std::string_view class_name(DisconnectClass c) {
  switch (c) {
    case DisconnectClass::RateLimited:
      return "RateLimited";
    case DisconnectClass::ServerRestart:
      return "ServerRestart";
    case DisconnectClass::Transient:
      break;
  }
  return "Transient";
}

std::optional<DisconnectClass> classify(DisconnectReason r) {
  if (is_permanent(r)) return std::nullopt;
  if (r == kTooManyRequests) return DisconnectClass::RateLimited;
  if (r == kServerRestarting) return DisconnectClass::ServerRestart;
  return DisconnectClass::Transient;
}

std::uint32_t ReconnectPlanner::bump(DisconnectClass cls) {
  std::uint32_t& n = counters_[static_cast<std::size_t>(cls)];
  // Stops at the maximum, since a wrap to 0 would make a spent budget look fresh.
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  return n;
}

ReconnectStep ReconnectPlanner::decide(DisconnectReason reason, Clock::time_point now,
                                       std::optional<Clock::time_point> first_frame,
                                       std::optional<std::size_t> current_server) {
  const auto cls = classify(reason);
  // Tested before the class, so Manual logs even a permanent reason as Info. Neither early exit
  // touches a counter.
  if (std::holds_alternative<config::ReconnectPolicy::Manual>(policy_.v)) {
    VELQOR_LOG(obs::Level::Info, kTarget, "manual reconnect policy -- not reconnecting",
               {"reason", reason_name(reason)});
    return {ReconnectStep::Kind::GiveUp, 0};
  }
  if (!cls) {
    VELQOR_LOG(obs::Level::Error, kTarget, "permanent disconnect -- not reconnecting",
               {"reason", reason_name(reason)});
    return {ReconnectStep::Kind::GiveUp, 0};
  }
  if (std::holds_alternative<config::ReconnectPolicy::Auto>(policy_.v)) {
    return decide_auto(*cls, now, first_frame, current_server);
  }
  // Custom: a fixed 60 s plays the stable window and the preferred server stays.
  if (first_frame && now - *first_frame >= std::chrono::seconds(60)) {
    sequence_start_.reset();
    std::fill(std::begin(counters_), std::end(counters_), 0u);
  }
  if (!sequence_start_) sequence_start_ = now;
  // Custom counts every class in the Transient slot, so the callback sees one sequence: 1, 2, 3.
  return {ReconnectStep::Kind::AskCallback, bump(DisconnectClass::Transient)};
}

ReconnectStep ReconnectPlanner::custom_answer(DisconnectReason reason, std::uint32_t attempt,
                                              std::optional<nanoseconds> delay) {
  if (!delay) {
    VELQOR_LOG(obs::Level::Info, kTarget, "custom policy returned None -- not reconnecting",
               {"reason", reason_name(reason)});
    // The refused attempt was never made, so it is not counted.
    return {ReconnectStep::Kind::GiveUp, attempt - 1};
  }
  return {ReconnectStep::Kind::Attempt, attempt, std::max(*delay, nanoseconds(0))};
}

ReconnectStep ReconnectPlanner::decide_auto(DisconnectClass cls, Clock::time_point now,
                                            std::optional<Clock::time_point> first_frame,
                                            std::optional<std::size_t> current_server) {
  const config::ReconnectAttemptLimits& limits = *policy_.limits();
  const nanoseconds max_elapsed = limits.max_elapsed.chrono();
  // Measured from the first frame: a connection that delivered nothing cannot reset the run.
  // Restarting the clock at `now` keeps the healthy time out of the envelope.
  if (first_frame && now - *first_frame >= limits.stable_window.chrono()) {
    std::fill(std::begin(counters_), std::end(counters_), 0u);
    if (current_server) preferred_ = current_server;
    sequence_start_ = now;
  }
  if (!sequence_start_) sequence_start_ = now;
  // Counted before the checks, so n is the attempt about to be made and n - 1 those already
  // granted to this class.
  const std::uint32_t n = bump(cls);
  const std::uint32_t budget = cls == DisconnectClass::Transient ? limits.max_attempts
                               : cls == DisconnectClass::RateLimited
                                   ? limits.max_rate_limited_attempts
                                   : limits.max_server_restart_attempts;
  const nanoseconds elapsed = now - *sequence_start_;
  // Rate-limited disconnects ignore the envelope, and a max_elapsed of 0 turns it off. The time
  // they take still counts for the other classes, which share sequence_start_.
  const bool enveloped =
      cls != DisconnectClass::RateLimited && max_elapsed != nanoseconds(0);
  if (enveloped && elapsed > max_elapsed) {
    VELQOR_LOG(obs::Level::Error, kTarget, "reconnect wall-clock envelope exhausted, giving up",
               {"attempts", n - 1}, {"class", class_name(cls)},
               {"max_elapsed_ms", whole_ms(max_elapsed)});
    return {ReconnectStep::Kind::GiveUp, n - 1};
  }
  // With a budget of 3, n = 1 to 3 go ahead and n = 4 gives up, reporting 3.
  if (n > budget) {
    VELQOR_LOG(obs::Level::Error, kTarget,
               "max reconnect attempts reached for this class, giving up", {"attempts", n - 1},
               {"class", class_name(cls)});
    return {ReconnectStep::Kind::GiveUp, n - 1};
  }
  const bool jitter = waits_.jitter == config::ReconnectJitter::Full;
  nanoseconds d{0};
  switch (cls) {
    case DisconnectClass::Transient: {
      // Doubles per attempt: with the default waits 250 ms, 500 ms, 1 s, until n = 8 would give 32
      // s and the cap makes it 30 s. Holding the shift at 31 keeps the product within 128 bits (64
      // + 20 + 31 = 115).
      const unsigned k = std::min<std::uint32_t>(n - 1, 31);
      const unsigned __int128 grown = (static_cast<unsigned __int128>(waits_.wait_ms) * 1'000'000u)
                                      << k;
      const unsigned __int128 cap = static_cast<unsigned __int128>(waits_.wait_max_ms) * 1'000'000u;
      constexpr auto kU64 =
          static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max());
      d = from_ns(std::min(std::min(grown, cap), kU64));
      if (jitter) d = random_duration_between(*random_, nanoseconds(0), d);
      break;
    }
    case DisconnectClass::RateLimited:
      d = millis(waits_.wait_rate_limited_ms);
      // Jitter is added here, where the other classes draw from zero up to the wait: the default
      // 130 s becomes 130 to 160 s, not less than the configured wait.
      if (jitter) d += random_duration_between(*random_, nanoseconds(0), std::chrono::seconds(30));
      break;
    case DisconnectClass::ServerRestart:
      d = millis(waits_.wait_server_restart_ms);
      if (jitter) d = random_duration_between(*random_, nanoseconds(0), d);
      break;
  }
  if (enveloped) {
    const nanoseconds left =
        elapsed >= max_elapsed ? nanoseconds(0) : max_elapsed - elapsed;
    // Trims the delay to what the envelope has left: 50 s into a 60 s envelope, a 30 s delay
    // becomes 10 s. At exactly 60 s the check above still passes and the attempt is immediate.
    d = std::min(d, left);
  }
  return {ReconnectStep::Kind::Attempt, n, d};
}

}  // namespace velqor::strelq
