// The subscribe requests a session has sent that the server has not answered yet: by request id
// (for the answer), in the order sent (for the pruning of the ones never answered) and by
// subscription (for an unsubscribe, which forgets its subscription's requests). Each operation
// costs the same however many other requests are pending. Not locked: the registry's pending
// lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/strelq/subscription.hpp"
#include "core/strelq/subscription_scope.hpp"

namespace velqor::strelq {

struct PendingRequest {
  Subscription subscription;
  std::chrono::steady_clock::time_point sent_at;
};

class PendingRequests {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers a request; an id still pending (sent again) stands for `sub` alone from now on.
  void add(std::uint32_t id, Subscription sub, Clock::time_point now);
  // Forgets a request and returns it, if it is pending.
  std::optional<PendingRequest> take(std::uint32_t id);
  // Forgets every request for `sub`.
  void forget(const Subscription& sub);
  // Forgets the requests sent `ttl` or longer before `now`, oldest first.
  void prune(Clock::time_point now, Clock::duration ttl);
  void clear();
  std::size_t size() const { return by_id_.size(); }
  // The requests forget() has looked at, in all: those it forgot, whatever else was pending
  // (tests).
  std::size_t looked_at() const { return looked_at_; }

 private:
  struct Entry {
    PendingRequest request;
    std::size_t slot;  // its place in its subscription's ids
  };
  // Takes the entry's id out of its subscription's ids; the entry itself stays.
  void unindex(const Entry& entry);

  std::unordered_map<std::uint32_t, Entry> by_id_;
  // The ids pending for each subscription, in no order.
  std::unordered_map<Subscription, std::vector<std::uint32_t>, detail::ScopeHash> by_subscription_;
  // The requests in the order they were sent; an id answered or re-sent since is skipped when it
  // comes up.
  std::deque<std::pair<Clock::time_point, std::uint32_t>> order_;
  std::size_t looked_at_ = 0;
};

}  // namespace velqor::strelq
