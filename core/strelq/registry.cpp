/*
 * Keeps a session's live subscriptions with their reference counts, the requests still awaiting an
 * answer, and what a restore has yet to make again. Subscribing and restoring both go through
 * record_and_send, which counts the reference and notes the request id before it sends;
 * on_req_response later settles that id and takes the reference back on a refusal. After a
 * reconnect, snapshot_for_replay copies the live entries and record_replayed ties new request ids
 * to those still present. pending_mutex_ guards the requests, the restore lists and closed_, each
 * scope's own mutex guards its live list, and where both are held pending_mutex_ is taken first.
 */
#include "core/strelq/registry.hpp"

#include <atomic>
#include <variant>

namespace velqor::strelq {
namespace {

// Stamps of new entries, shared by both lists of every session in the process.
std::atomic<std::uint64_t> g_entry_stamp{0};

// The list entry of a subscription: a new one's, or one of what a restore is still to make.
ActiveContractSubscription entry_of(const Subscription::PerContract& p) {
  return {p.contract, 1, p.kind, 0};
}
ActiveFullSubscription entry_of(const Subscription::FullStream& f) {
  return {f.sec_type, 1, list_kind(f.kind), 0};
}

// An entry as the subscription a caller would pass to subscribe.
Subscription subscription_of(const ActiveContractSubscription& e) {
  return Subscription::per_contract(e.kind, e.contract);
}
Subscription subscription_of(const ActiveFullSubscription& e) {
  const FullStreamKind kind =
      e.kind == SubscriptionKind::Trade ? FullStreamKind::Trades : FullStreamKind::OpenInterest;
  return Subscription::full(kind, e.sec_type);
}

template <class List>
std::vector<Subscription> subscriptions_of(const List& list) {
  std::vector<Subscription> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(subscription_of(e));
  return out;
}

// What a close takes of one scope's lists: what is subscribed, then what a restore had still to
// make again, which belongs to the session too (the next one restores it).
template <class Lists>
void take_for_close(Lists& lists, std::vector<Subscription>& out) {
  std::lock_guard lock(lists.mutex);
  out = subscriptions_of(lists.live);
  for (const auto& e : lists.restore) {
    // A subscribe during a restore leaves the scope in both lists, so one already live is not
    // handed over twice.
    if (!lists.live.find(detail::scope_of(e))) out.push_back(subscription_of(e));
  }
  lists.live.clear();
  lists.restore.clear();
}

}  // namespace

// Calls f with the lists that match the subscription's scope. It takes no lock itself: f locks
// lists.mutex where it touches live, and the caller holds pending_mutex_ where f touches restore.
template <class F>
decltype(auto) SubscriptionRegistry::in_lists_of(const Subscription& sub, F&& f) {
  return std::visit(
      [&](const auto& part) -> decltype(auto) {
        return f(lists_of(part), detail::scope_of(part), part);
      },
      sub.scope);
}

void SubscriptionRegistry::release_one(const Subscription& sub) {
  // One reference less; the entry goes when its count reaches 0.
  in_lists_of(sub, [](auto& lists, const auto& scope, const auto&) {
    std::lock_guard lock(lists.mutex);
    auto* e = lists.live.find(scope);
    // The entry may be gone already, after an unsubscribe or a close, and then there is nothing to
    // release. A count of 2 drops to 1 and the entry stays; a count of 1 drops to 0 and it goes.
    if (e && --e->count == 0) lists.live.erase(scope);
  });
}

// Reads closed_ without locking, so the caller must hold pending_mutex_, and keep it until its
// change is made, or a close could come between.
Status SubscriptionRegistry::check_open() const {
  if (!closed_) return {};
  return std::unexpected(Error::Stream{StreamErrorKind::Disconnected, std::string(kShutDown)});
}

Status SubscriptionRegistry::subscribe(const Subscription& sub, std::uint32_t request_id,
                                       const Send& send, Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  if (Status open = check_open(); !open) return open;
  return record_and_send(sub, request_id, send, now);
}

Status SubscriptionRegistry::record_and_send(const Subscription& sub, std::uint32_t request_id,
                                             const Send& send, Clock::time_point now) {
  // A new entry, or one more reference to the entry of the same scope.
  in_lists_of(sub, [](auto& lists, const auto& scope, const auto& part) {
    std::lock_guard lock(lists.mutex);
    if (auto* e = lists.live.find(scope)) {
      ++e->count;
      return;
    }
    auto e = entry_of(part);
    // Only a new entry gets a stamp; a further reference keeps the old one, which is how
    // record_if_present recognises the same entry.
    e.seq = g_entry_stamp.fetch_add(1);
    lists.live.push_back(std::move(e));
  });
  pending_.prune(now, kPendingTtl);
  pending_.add(request_id, sub, now);
  // The send runs under pending_mutex_ but not lists.mutex: an answer waits in on_req_response
  // until the outcome is settled here, while active_contracts and active_full can still read. A
  // failed send undoes both steps, the request and the one reference.
  if (Status s = send(); !s) {
    (void)pending_.take(request_id);
    release_one(sub);
    return s;
  }
  return {};
}

Status SubscriptionRegistry::unsubscribe(const Subscription& sub, const Send& send) {
  std::lock_guard pending_lock(pending_mutex_);
  if (Status open = check_open(); !open) return open;
  // Sent first, so a failed send leaves the lists as they were. After it the whole entry goes,
  // whatever its count: one unsubscribe ends a scope subscribed three times.
  if (Status s = send(); !s) return s;
  in_lists_of(sub, [](auto& lists, const auto& scope, const auto&) {
    // Without this a restore under way would make the subscription again after the caller ended
    // it.
    lists.restore.erase(scope);
    std::lock_guard lock(lists.mutex);
    lists.live.erase(scope);
  });
  pending_.forget(sub);
  return {};
}

void SubscriptionRegistry::expect_restore(const SubscriptionLists& planned) {
  std::lock_guard pending_lock(pending_mutex_);
  for (const auto* subs : {&planned.per_contract, &planned.full}) {
    for (const Subscription& sub : *subs) {
      in_lists_of(sub, [](auto& lists, const auto& scope, const auto& part) {
        if (!lists.restore.find(scope)) lists.restore.push_back(entry_of(part));
      });
    }
  }
}

SubscriptionLists SubscriptionRegistry::expected_restore() const {
  std::lock_guard pending_lock(pending_mutex_);
  return {subscriptions_of(contracts_.restore), subscriptions_of(full_.restore)};
}

Result<bool> SubscriptionRegistry::restore(const Subscription& sub, std::uint32_t request_id,
                                           const Send& send, Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  if (Status open = check_open(); !open) return std::unexpected(std::move(open.error()));
  // The erase is both the test and the claim: a scope unsubscribed meanwhile, or already restored,
  // is no longer expected, and nothing is sent for it.
  const bool expected = in_lists_of(
      sub, [](auto& lists, const auto& scope, const auto&) { return lists.restore.erase(scope); });
  if (!expected) return false;
  if (Status s = record_and_send(sub, request_id, send, now); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return true;
}

void SubscriptionRegistry::end_restore() {
  std::lock_guard pending_lock(pending_mutex_);
  contracts_.restore.clear();
  full_.restore.clear();
}

std::optional<Rejection> SubscriptionRegistry::on_req_response(std::int32_t req_id,
                                                               ReqResult result) {
  std::lock_guard pending_lock(pending_mutex_);
  // The id comes back signed and is matched unsigned: -1 finds request 4294967295. An id that is
  // not pending changes no count.
  std::optional<PendingRequest> request = pending_.take(static_cast<std::uint32_t>(req_id));
  if (!request || result == ReqResult::Subscribed) return std::nullopt;
  release_one(request->subscription);
  return Rejection{req_id, result};
}

RegistrySnapshot SubscriptionRegistry::snapshot_for_replay(
    const std::function<void()>& under_lock) {
  auto reset_and_copy = [](auto& lists) {
    std::lock_guard lock(lists.mutex);
    // A replay makes one request per entry, so one refusal must be enough to remove it. Left at 3,
    // the count would drop to 2 and keep an entry the server had refused.
    for (auto& e : lists.live) e.count = 1;
    return lists.live.to_vector();
  };
  std::lock_guard pending_lock(pending_mutex_);
  RegistrySnapshot snap{reset_and_copy(contracts_), reset_and_copy(full_)};
  // Runs before pending_mutex_ is released, so no subscribe or unsubscribe falls between the copy
  // and what the callback does.
  under_lock();
  pending_.clear();
  return snap;
}

bool SubscriptionRegistry::record_replayed(std::uint32_t request_id,
                                           const ActiveContractSubscription& entry,
                                           Clock::time_point now) {
  return record_if_present(request_id, entry, now);
}

bool SubscriptionRegistry::record_replayed(std::uint32_t request_id,
                                           const ActiveFullSubscription& entry,
                                           Clock::time_point now) {
  return record_if_present(request_id, entry, now);
}

template <class Entry>
bool SubscriptionRegistry::record_if_present(std::uint32_t request_id, const Entry& entry,
                                             Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  auto& lists = lists_of(entry);
  std::lock_guard lock(lists.mutex);
  const Entry* found = lists.live.find(detail::scope_of(entry));
  // The scope alone is not enough: an entry copied with stamp 5, unsubscribed and subscribed again
  // with stamp 9 already has its own request, and the replay must not add another.
  const bool present = found && found->seq == entry.seq;
  if (present) pending_.add(request_id, subscription_of(entry), now);
  return present;
}

std::vector<Subscription> SubscriptionRegistry::active_contracts() const {
  std::lock_guard lock(contracts_.mutex);
  return subscriptions_of(contracts_.live);
}

std::vector<Subscription> SubscriptionRegistry::active_full() const {
  std::lock_guard lock(full_.mutex);
  return subscriptions_of(full_.live);
}

std::vector<ActiveContractSubscription> SubscriptionRegistry::contract_entries() const {
  std::lock_guard lock(contracts_.mutex);
  return contracts_.live.to_vector();
}

std::vector<ActiveFullSubscription> SubscriptionRegistry::full_entries() const {
  std::lock_guard lock(full_.mutex);
  return full_.live.to_vector();
}

std::size_t SubscriptionRegistry::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::size_t SubscriptionRegistry::pending_looked_at() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.looked_at();
}

SubscriptionLists SubscriptionRegistry::close() {
  std::lock_guard pending_lock(pending_mutex_);
  SubscriptionLists out;
  // A second close returns empty lists, so the subscriptions are handed over once.
  if (closed_) return out;
  closed_ = true;
  take_for_close(contracts_, out.per_contract);
  take_for_close(full_, out.full);
  return out;
}

}  // namespace velqor::strelq
