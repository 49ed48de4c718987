// What a session has subscribed: the per-contract list, the full-stream list and the requests
// still waiting for the server's REQ_RESPONSE. The I/O thread replays the lists after a
// reconnect and drops an entry when the server rejects its last request. Every subscribe and
// unsubscribe runs under the pending map from its record to its send, so what is taken under it
// (a replay's snapshot, the close) holds each request whole or not at all.
// Lock order: the pending map first, then at most one list; the two lists are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/pending_requests.hpp"
#include "core/strelq/subscription.hpp"
#include "core/strelq/subscription_scope.hpp"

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

// The lists as the replay after a reconnect takes them, every count reset to 1.
struct RegistrySnapshot {
  std::vector<ActiveContractSubscription> contracts;
  std::vector<ActiveFullSubscription> full;
};

namespace detail {

// The scope of a list entry, as its list's index keys it.
inline ContractScope scope_of(const ActiveContractSubscription& e) {
  return {e.kind, e.contract.get()};
}
inline FullScope scope_of(const ActiveFullSubscription& e) { return {e.kind, e.sec_type}; }

// A list in the order its entries were made, with a hash index by scope: a lookup, an append
// and a removal cost the same at 30,000 entries as at one.
template <class Entry, class Scope>
class IndexedList {
 public:
  Entry* find(const Scope& scope) {
    auto it = index_.find(scope);
    return it == index_.end() ? nullptr : &*it->second;
  }
  void push_back(Entry e) {
    entries_.push_back(std::move(e));
    index_.emplace(scope_of(entries_.back()), std::prev(entries_.end()));
  }
  // Whether there was an entry of that scope.
  bool erase(const Scope& scope) {
    auto it = index_.find(scope);
    if (it == index_.end()) return false;
    auto entry = it->second;
    index_.erase(it);  // the key points into the entry: it goes first
    entries_.erase(entry);
    return true;
  }
  void clear() {
    index_.clear();
    entries_.clear();
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::vector<Entry> to_vector() const { return {entries_.begin(), entries_.end()}; }

 private:
  std::list<Entry> entries_;
  std::unordered_map<Scope, typename std::list<Entry>::iterator, ScopeHash> index_;
};

}  // namespace detail

// A rejected request whose subscription lost one reference, for the I/O thread's warning.
struct Rejection {
  std::int32_t req_id;
  ReqResult result;
};

// The refusal of a request to a session that is shut down (its registry closed).
inline constexpr std::string_view kShutDown = "client is shut down";

class SubscriptionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands the frame to the I/O thread; called under the pending map's lock.
  using Send = std::function<Status()>;

  // Records the subscription (a repeat raises its count), prunes pending requests 300 s old,
  // registers the request and sends; a failed send undoes the record and is returned. Refused
  // once closed.
  Status subscribe(const Subscription& sub, std::uint32_t request_id, const Send& send,
                   Clock::time_point now = Clock::now());
  // Sends first; only a sent unsubscribe removes the entries and their pending requests, and
  // withdraws the subscription from a restore still to come. Refused once closed.
  Status unsubscribe(const Subscription& sub, const Send& send);

  // The subscriptions a restore is to make again (a reconnect's, on its new session), set before
  // anyone else can reach the registry: an unsubscribe from then on withdraws the one it names.
  void expect_restore(const SubscriptionLists& planned);
  // What is still to be restored, in order.
  SubscriptionLists expected_restore() const;
  // Subscribes as subscribe() does when `sub` is still to be restored, which it then no longer
  // is; false, with nothing sent, when an unsubscribe withdrew it.
  Result<bool> restore(const Subscription& sub, std::uint32_t request_id, const Send& send,
                       Clock::time_point now = Clock::now());
  // The restore has ended: nothing more is to be restored.
  void end_restore();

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
  // The pending requests the unsubscribes have looked at, in all (tests).
  std::size_t pending_looked_at() const;

  // The session's shutdown: under the pending map, takes both lists (to the first call; later
  // ones get nothing), empties them and refuses every later subscribe, unsubscribe and restore,
  // so a request either is in what this returns or is refused.
  SubscriptionLists close();

  static constexpr std::chrono::seconds kPendingTtl{300};

 private:
  // One scope's lists: what is subscribed, under a lock of its own, and what a restore is still
  // to make again (entries' counts and stamps unused), under the pending map's.
  template <class Entry, class Scope>
  struct Lists {
    mutable std::mutex mutex;
    detail::IndexedList<Entry, Scope> live;     // guarded by mutex
    detail::IndexedList<Entry, Scope> restore;  // guarded by pending_mutex_
  };
  using ContractLists = Lists<ActiveContractSubscription, detail::ContractScope>;
  using FullLists = Lists<ActiveFullSubscription, detail::FullScope>;
  ContractLists& lists_of(const Subscription::PerContract&) { return contracts_; }
  FullLists& lists_of(const Subscription::FullStream&) { return full_; }
  ContractLists& lists_of(const ActiveContractSubscription&) { return contracts_; }
  FullLists& lists_of(const ActiveFullSubscription&) { return full_; }
  // f(lists, scope, part): the lists of `sub`'s scope, its key there and its alternative.
  template <class F>
  decltype(auto) in_lists_of(const Subscription& sub, F&& f);

  void release_one(const Subscription& sub);  // pending lock held
  // Records the request under the pending map when an entry of the same scope and stamp is
  // still in its list (record_replayed() of either list).
  template <class Entry>
  bool record_if_present(std::uint32_t request_id, const Entry& entry, Clock::time_point now);
  // The refusal of a request to a closed registry; pending lock held.
  Status check_open() const;
  // subscribe() past its check; pending lock held.
  Status record_and_send(const Subscription& sub, std::uint32_t request_id, const Send& send,
                         Clock::time_point now);

  mutable std::mutex pending_mutex_;
  bool closed_ = false;      // guarded by pending_mutex_
  PendingRequests pending_;  // guarded by pending_mutex_
  ContractLists contracts_;
  FullLists full_;
};

}  // namespace velqor::strelq
