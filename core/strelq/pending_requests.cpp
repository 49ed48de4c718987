/*
 * Keeps three indexes of the pending requests in step, with by_id_ deciding what is pending. add()
 * writes to all three. take(), forget() and prune() update the id map and the subscription lists,
 * while order_ keeps outdated pairs until prune() or clear() drops them.
 */
#include "core/strelq/pending_requests.hpp"

namespace velqor::strelq {

void PendingRequests::add(std::uint32_t id, Subscription sub, Clock::time_point now) {
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    unindex(it->second);
    by_id_.erase(it);
  }
  std::vector<std::uint32_t>& ids = by_subscription_[sub];
  // ids.size() is the slot that the push below fills.
  by_id_.emplace(id, Entry{PendingRequest{std::move(sub), now}, ids.size()});
  ids.push_back(id);
  order_.emplace_back(now, id);
}

std::optional<PendingRequest> PendingRequests::take(std::uint32_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  unindex(it->second);
  PendingRequest request = std::move(it->second.request);
  by_id_.erase(it);
  return request;
}

void PendingRequests::forget(const Subscription& sub) {
  auto it = by_subscription_.find(sub);
  if (it == by_subscription_.end()) return;
  for (const std::uint32_t id : it->second) by_id_.erase(id);
  looked_at_ += it->second.size();
  by_subscription_.erase(it);
}

void PendingRequests::prune(Clock::time_point now, Clock::duration ttl) {
  while (!order_.empty()) {
    const auto [sent_at, id] = order_.front();
    auto it = by_id_.find(id);
    // A pair with another time belongs to an earlier send of the id and is dropped alone.
    if (it != by_id_.end() && it->second.request.sent_at == sent_at) {
      if (now - sent_at < ttl) break;
      unindex(it->second);
      by_id_.erase(it);
    }
    order_.pop_front();
  }
}

void PendingRequests::clear() {
  by_id_.clear();
  by_subscription_.clear();
  order_.clear();
}

void PendingRequests::unindex(const Entry& entry) {
  auto it = by_subscription_.find(entry.request.subscription);
  std::vector<std::uint32_t>& ids = it->second;
  // The last id takes the place of this one (it may be this one).
  const std::uint32_t moved = ids.back();
  // Removing slot 0 of {7, 8, 9} gives {9, 8}. Callers erase the entry only afterwards, as the
  // moved id may be its own and is looked up below.
  ids[entry.slot] = moved;
  by_id_.find(moved)->second.slot = entry.slot;
  ids.pop_back();
  if (ids.empty()) by_subscription_.erase(it);
}

}  // namespace velqor::strelq
