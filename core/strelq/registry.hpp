// What a session has subscribed: the per-contract list, the full-stream list and the requests
// still waiting for the server's REQ_RESPONSE. The I/O thread replays the lists after a
// reconnect and drops an entry when the server rejects its last request.
// Lock order: the pending map first, then at most one list; the two lists are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/subscription.hpp"

namespace velqor::strelq {

struct ActiveContractSubscription {
  ContractRef contract;
  std::uint32_t count = 1;  // subscribe requests sent and not rejected
  SubscriptionKind kind = SubscriptionKind::Quote;
  std::uint64_t seq = 0;  // stamp of the entry's creation
};

struct ActiveFullSubscription {
  SecType sec_type = SecType::Stock;
  std::uint32_t count = 1;
  SubscriptionKind kind = SubscriptionKind::Trade;  // Trade or OpenInterest
  std::uint64_t seq = 0;
};

struct PendingRequest {
  Subscription subscription;
  std::chrono::steady_clock::time_point sent_at;
};

// The lists as the replay after a reconnect takes them, every count reset to 1.
struct RegistrySnapshot {
  std::vector<ActiveContractSubscription> contracts;
  std::vector<ActiveFullSubscription> full;
};

// A rejected request whose subscription lost one reference, for the I/O thread's warning.
struct Rejection {
  std::int32_t req_id;
  ReqResult result;
};

class SubscriptionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands the frame to the I/O thread; called under the pending map's lock.
  using Send = std::function<Status()>;

  // Records the subscription (a repeat raises its count), prunes pending requests 300 s old,
  // registers the request and sends; a failed send undoes the record and is returned.
  Status subscribe(const Subscription& sub, std::uint32_t request_id, const Send& send,
                   Clock::time_point now = Clock::now());
  // Sends first; only a sent unsubscribe removes the entries and their pending requests.
  Status unsubscribe(const Subscription& sub, const Send& send);

  // A REQ_RESPONSE: forgets the request; a rejection of a known request releases one reference
  // of its subscription and is returned for the warning.
  std::optional<Rejection> on_req_response(std::int32_t req_id, ReqResult result);

  // The replay's snapshot: under the pending map, resets every count to 1 and copies each list,
  // runs `under_lock` (the command drain), then empties the pending map.
  RegistrySnapshot snapshot_for_replay(const std::function<void()>& under_lock);
  // Records a replayed request, if its entry (same kind, scope and stamp) still exists.
  bool record_replayed(std::uint32_t request_id, const ActiveContractSubscription& entry,
                       Clock::time_point now = Clock::now());
  bool record_replayed(std::uint32_t request_id, const ActiveFullSubscription& entry,
                       Clock::time_point now = Clock::now());

  // Snapshots in list order, as the subscriptions a caller would pass to subscribe.
  std::vector<Subscription> active_contracts() const;
  std::vector<Subscription> active_full() const;
  // Entry copies, counts and stamps included (tests and diagnostics).
  std::vector<ActiveContractSubscription> contract_entries() const;
  std::vector<ActiveFullSubscription> full_entries() const;
  std::size_t pending_count() const;

  // Empties both lists (the session's shutdown).
  void clear_lists();

  static constexpr std::chrono::seconds kPendingTtl{300};

 private:
  void release_one(const Subscription& sub);  // pending lock held
  // Records the request under the pending map when an entry of the same scope and stamp is
  // still in the list.
  template <class Entry>
  bool record_if_present(std::mutex& list_mutex, const std::vector<Entry>& list, const Entry& entry,
                         std::uint32_t request_id, Subscription sub, Clock::time_point now);

  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint32_t, PendingRequest> pending_;
  mutable std::mutex contracts_mutex_;
  std::vector<ActiveContractSubscription> contracts_;
  mutable std::mutex full_mutex_;
  std::vector<ActiveFullSubscription> full_;
};

}  // namespace velqor::strelq
