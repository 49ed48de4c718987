// The I/O thread's decision after a disconnect: give up, or try again after a delay. Under the
// Auto policy disconnects fall into three classes with a budget each, a wall-clock envelope
// bounds a run of attempts, and a connection that carried data for the stable window starts a
// new run. The clock and the random source are injected so that runs can be replayed in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/config.hpp"
#include "core/strelq/disconnect_reason.hpp"
#include "core/util/random.hpp"

namespace velqor::strelq {

enum class DisconnectClass : std::uint8_t { Transient = 0, RateLimited = 1, ServerRestart = 2 };

// "Transient", "RateLimited", "ServerRestart".
std::string_view class_name(DisconnectClass c);
// The class of a reason; nothing for a permanent one.
std::optional<DisconnectClass> classify(DisconnectReason r);

struct ReconnectWaits {
  std::uint64_t wait_ms = 250;
  std::uint64_t wait_max_ms = 30'000;
  std::uint64_t wait_rate_limited_ms = 130'000;
  std::uint64_t wait_server_restart_ms = 5'000;
  config::ReconnectJitter jitter = config::ReconnectJitter::Full;
};

struct ReconnectStep {
  enum class Kind : std::uint8_t {
    GiveUp,       // publish ReconnectsExhausted with `attempt` attempts and end
    Attempt,      // wait `delay`, then reconnect as attempt number `attempt`
    AskCallback,  // Custom policy: ask its callable with (reason, attempt), then custom_answer()
  };
  Kind kind;
  std::uint32_t attempt = 0;
  std::chrono::nanoseconds delay{0};
};

class ReconnectPlanner {
 public:
  using Clock = std::chrono::steady_clock;

  ReconnectPlanner(config::ReconnectPolicy policy, ReconnectWaits waits, RandomSource& random)
      : policy_(std::move(policy)), waits_(waits), random_(&random) {}

  // One decision. `first_frame` is when the broken connection delivered its first frame (none
  // if it delivered nothing); `current_server` its index in the server list, when known.
  ReconnectStep decide(DisconnectReason reason, Clock::time_point now,
                       std::optional<Clock::time_point> first_frame,
                       std::optional<std::size_t> current_server);
  // The Custom policy's answer to AskCallback: the delay it returned, or nothing to stop.
  ReconnectStep custom_answer(DisconnectReason reason, std::uint32_t attempt,
                              std::optional<std::chrono::nanoseconds> delay);

  // The server to try first on the next connect (set by a stable-window reset).
  std::optional<std::size_t> preferred_server() const { return preferred_; }
  const config::ReconnectPolicy& policy() const { return policy_; }

 private:
  ReconnectStep decide_auto(DisconnectClass cls, Clock::time_point now,
                            std::optional<Clock::time_point> first_frame,
                            std::optional<std::size_t> current_server);
  std::uint32_t bump(DisconnectClass cls);

  config::ReconnectPolicy policy_;
  ReconnectWaits waits_;
  RandomSource* random_;
  std::uint32_t counters_[3] = {0, 0, 0};
  std::optional<Clock::time_point> sequence_start_;
  std::optional<std::size_t> preferred_;
};

}  // namespace velqor::strelq
