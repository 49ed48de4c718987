#include "core/strelq/registry.hpp"

#include <algorithm>
#include <atomic>

namespace velqor::strelq {
namespace {

// Stamps of new entries, shared by both lists of every session in the process.
std::atomic<std::uint64_t> g_entry_stamp{0};

bool matches(const ActiveContractSubscription& e, SubscriptionKind kind, const Contract& c) {
  return e.kind == kind && (e.contract.get() == &c || *e.contract == c);
}
bool matches(const ActiveFullSubscription& e, SubscriptionKind kind, SecType t) {
  return e.kind == kind && e.sec_type == t;
}

bool same_scope(const ActiveContractSubscription& a, const ActiveContractSubscription& b) {
  return matches(a, b.kind, *b.contract);
}
bool same_scope(const ActiveFullSubscription& a, const ActiveFullSubscription& b) {
  return matches(a, b.kind, b.sec_type);
}

// One reference less; the entry goes when its count reaches 0.
template <class List, class... Scope>
void release_in(List& list, SubscriptionKind kind, const Scope&... scope) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& e) { return matches(e, kind, scope...); });
  if (it == list.end()) return;
  if (--it->count == 0) list.erase(it);
}

}  // namespace

void SubscriptionRegistry::release_one(const Subscription& sub) {
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    std::lock_guard lock(contracts_mutex_);
    release_in(contracts_, p->kind, *p->contract);
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    std::lock_guard lock(full_mutex_);
    release_in(full_, list_kind(f.kind), f.sec_type);
  }
}

Status SubscriptionRegistry::subscribe(const Subscription& sub, std::uint32_t request_id,
                                       const Send& send, Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    std::lock_guard lock(contracts_mutex_);
    auto it = std::find_if(contracts_.begin(), contracts_.end(),
                           [&](const auto& e) { return matches(e, p->kind, *p->contract); });
    if (it != contracts_.end()) {
      ++it->count;
    } else {
      contracts_.push_back({p->contract, 1, p->kind, g_entry_stamp.fetch_add(1)});
    }
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    const SubscriptionKind kind = list_kind(f.kind);
    std::lock_guard lock(full_mutex_);
    auto it = std::find_if(full_.begin(), full_.end(),
                           [&](const auto& e) { return matches(e, kind, f.sec_type); });
    if (it != full_.end()) {
      ++it->count;
    } else {
      full_.push_back({f.sec_type, 1, kind, g_entry_stamp.fetch_add(1)});
    }
  }
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.sent_at >= kPendingTtl; });
  pending_.insert_or_assign(request_id, PendingRequest{sub, now});
  if (Status s = send(); !s) {
    pending_.erase(request_id);
    release_one(sub);
    return s;
  }
  return {};
}

Status SubscriptionRegistry::unsubscribe(const Subscription& sub, const Send& send) {
  std::lock_guard pending_lock(pending_mutex_);
  if (Status s = send(); !s) return s;
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    std::lock_guard lock(contracts_mutex_);
    std::erase_if(contracts_, [&](const auto& e) { return matches(e, p->kind, *p->contract); });
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    std::lock_guard lock(full_mutex_);
    std::erase_if(full_, [&](const auto& e) { return matches(e, list_kind(f.kind), f.sec_type); });
  }
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.subscription == sub; });
  return {};
}

std::optional<Rejection> SubscriptionRegistry::on_req_response(std::int32_t req_id,
                                                               ReqResult result) {
  std::lock_guard pending_lock(pending_mutex_);
  auto it = pending_.find(static_cast<std::uint32_t>(req_id));
  if (it == pending_.end()) return std::nullopt;
  PendingRequest request = std::move(it->second);
  pending_.erase(it);
  if (result == ReqResult::Subscribed) return std::nullopt;
  release_one(request.subscription);
  return Rejection{req_id, result};
}

RegistrySnapshot SubscriptionRegistry::snapshot_for_replay(
    const std::function<void()>& under_lock) {
  RegistrySnapshot snap;
  std::lock_guard pending_lock(pending_mutex_);
  {
    std::lock_guard lock(contracts_mutex_);
    for (auto& e : contracts_) e.count = 1;
    snap.contracts = contracts_;
  }
  {
    std::lock_guard lock(full_mutex_);
    for (auto& e : full_) e.count = 1;
    snap.full = full_;
  }
  under_lock();
  pending_.clear();
  return snap;
}

bool SubscriptionRegistry::record_replayed(std::uint32_t request_id,
                                           const ActiveContractSubscription& entry,
                                           Clock::time_point now) {
  return record_if_present(contracts_mutex_, contracts_, entry, request_id,
                           Subscription::per_contract(entry.kind, entry.contract), now);
}

bool SubscriptionRegistry::record_replayed(std::uint32_t request_id,
                                           const ActiveFullSubscription& entry,
                                           Clock::time_point now) {
  const FullStreamKind kind =
      entry.kind == SubscriptionKind::Trade ? FullStreamKind::Trades : FullStreamKind::OpenInterest;
  return record_if_present(full_mutex_, full_, entry, request_id,
                           Subscription::full(kind, entry.sec_type), now);
}

template <class Entry>
bool SubscriptionRegistry::record_if_present(std::mutex& list_mutex, const std::vector<Entry>& list,
                                             const Entry& entry, std::uint32_t request_id,
                                             Subscription sub, Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  std::lock_guard lock(list_mutex);
  const bool present = std::any_of(list.begin(), list.end(), [&](const Entry& e) {
    return e.seq == entry.seq && same_scope(e, entry);
  });
  if (present) pending_.insert_or_assign(request_id, PendingRequest{std::move(sub), now});
  return present;
}

std::vector<Subscription> SubscriptionRegistry::active_contracts() const {
  std::lock_guard lock(contracts_mutex_);
  std::vector<Subscription> out;
  out.reserve(contracts_.size());
  for (const auto& e : contracts_) out.push_back(Subscription::per_contract(e.kind, e.contract));
  return out;
}

std::vector<Subscription> SubscriptionRegistry::active_full() const {
  std::lock_guard lock(full_mutex_);
  std::vector<Subscription> out;
  for (const auto& e : full_) {
    if (e.kind == SubscriptionKind::Trade) {
      out.push_back(Subscription::full(FullStreamKind::Trades, e.sec_type));
    } else if (e.kind == SubscriptionKind::OpenInterest) {
      out.push_back(Subscription::full(FullStreamKind::OpenInterest, e.sec_type));
    }
  }
  return out;
}

std::vector<ActiveContractSubscription> SubscriptionRegistry::contract_entries() const {
  std::lock_guard lock(contracts_mutex_);
  return contracts_;
}

std::vector<ActiveFullSubscription> SubscriptionRegistry::full_entries() const {
  std::lock_guard lock(full_mutex_);
  return full_;
}

std::size_t SubscriptionRegistry::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void SubscriptionRegistry::clear_lists() {
  {
    std::lock_guard lock(contracts_mutex_);
    contracts_.clear();
  }
  std::lock_guard lock(full_mutex_);
  full_.clear();
}

}  // namespace velqor::strelq
