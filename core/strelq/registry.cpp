#include "core/strelq/registry.hpp"

#include <atomic>

namespace velqor::strelq {
namespace {

// Stamps of new entries, shared by both lists of every session in the process.
std::atomic<std::uint64_t> g_entry_stamp{0};

// One reference less; the entry goes when its count reaches 0.
template <class List, class Scope>
void release_in(List& list, const Scope& scope) {
  auto* e = list.find(scope);
  if (!e) return;
  if (--e->count == 0) list.erase(scope);
}

// A new entry, or one more reference to the entry of the same scope.
template <class List, class Scope, class Make>
void add_in(List& list, const Scope& scope, Make make) {
  if (auto* e = list.find(scope)) {
    ++e->count;
  } else {
    list.push_back(make(g_entry_stamp.fetch_add(1)));
  }
}

// The list entry of a subscription, for the lists of what a restore is still to make.
ActiveContractSubscription entry_of(const Subscription::PerContract& p) {
  return {p.contract, 1, p.kind, 0};
}
ActiveFullSubscription entry_of(const Subscription::FullStream& f) {
  return {f.sec_type, 1, list_kind(f.kind), 0};
}

Subscription full_subscription(const ActiveFullSubscription& e) {
  const FullStreamKind kind =
      e.kind == SubscriptionKind::Trade ? FullStreamKind::Trades : FullStreamKind::OpenInterest;
  return Subscription::full(kind, e.sec_type);
}

}  // namespace

void SubscriptionRegistry::release_one(const Subscription& sub) {
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    std::lock_guard lock(contracts_mutex_);
    release_in(contracts_, detail::ContractScope{p->kind, p->contract.get()});
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    std::lock_guard lock(full_mutex_);
    release_in(full_, detail::FullScope{list_kind(f.kind), f.sec_type});
  }
}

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
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    std::lock_guard lock(contracts_mutex_);
    add_in(contracts_, detail::ContractScope{p->kind, p->contract.get()}, [&](std::uint64_t seq) {
      return ActiveContractSubscription{p->contract, 1, p->kind, seq};
    });
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    const SubscriptionKind kind = list_kind(f.kind);
    std::lock_guard lock(full_mutex_);
    add_in(full_, detail::FullScope{kind, f.sec_type}, [&](std::uint64_t seq) {
      return ActiveFullSubscription{f.sec_type, 1, kind, seq};
    });
  }
  pending_.prune(now, kPendingTtl);
  pending_.add(request_id, sub, now);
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
  if (Status s = send(); !s) return s;
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    const detail::ContractScope scope{p->kind, p->contract.get()};
    restore_contracts_.erase(scope);
    std::lock_guard lock(contracts_mutex_);
    contracts_.erase(scope);
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    const detail::FullScope scope{list_kind(f.kind), f.sec_type};
    restore_full_.erase(scope);
    std::lock_guard lock(full_mutex_);
    full_.erase(scope);
  }
  pending_.forget(sub);
  return {};
}

void SubscriptionRegistry::expect_restore(const SubscriptionLists& lists) {
  std::lock_guard pending_lock(pending_mutex_);
  for (const Subscription& sub : lists.per_contract) {
    const auto& p = std::get<Subscription::PerContract>(sub.scope);
    if (!restore_contracts_.find({p.kind, p.contract.get()})) {
      restore_contracts_.push_back(entry_of(p));
    }
  }
  for (const Subscription& sub : lists.full) {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    if (!restore_full_.find({list_kind(f.kind), f.sec_type})) restore_full_.push_back(entry_of(f));
  }
}

SubscriptionLists SubscriptionRegistry::expected_restore() const {
  std::lock_guard pending_lock(pending_mutex_);
  SubscriptionLists out;
  for (const auto& e : restore_contracts_) {
    out.per_contract.push_back(Subscription::per_contract(e.kind, e.contract));
  }
  for (const auto& e : restore_full_) out.full.push_back(full_subscription(e));
  return out;
}

Result<bool> SubscriptionRegistry::restore(const Subscription& sub, std::uint32_t request_id,
                                           const Send& send, Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  if (Status open = check_open(); !open) return std::unexpected(std::move(open.error()));
  if (const auto* p = std::get_if<Subscription::PerContract>(&sub.scope)) {
    const detail::ContractScope scope{p->kind, p->contract.get()};
    if (!restore_contracts_.find(scope)) return false;
    restore_contracts_.erase(scope);
  } else {
    const auto& f = std::get<Subscription::FullStream>(sub.scope);
    const detail::FullScope scope{list_kind(f.kind), f.sec_type};
    if (!restore_full_.find(scope)) return false;
    restore_full_.erase(scope);
  }
  if (Status s = record_and_send(sub, request_id, send, now); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return true;
}

void SubscriptionRegistry::end_restore() {
  std::lock_guard pending_lock(pending_mutex_);
  restore_contracts_.clear();
  restore_full_.clear();
}

std::optional<Rejection> SubscriptionRegistry::on_req_response(std::int32_t req_id,
                                                               ReqResult result) {
  std::lock_guard pending_lock(pending_mutex_);
  std::optional<PendingRequest> request = pending_.take(static_cast<std::uint32_t>(req_id));
  if (!request || result == ReqResult::Subscribed) return std::nullopt;
  release_one(request->subscription);
  return Rejection{req_id, result};
}

RegistrySnapshot SubscriptionRegistry::snapshot_for_replay(
    const std::function<void()>& under_lock) {
  RegistrySnapshot snap;
  std::lock_guard pending_lock(pending_mutex_);
  {
    std::lock_guard lock(contracts_mutex_);
    for (auto& e : contracts_) e.count = 1;
    snap.contracts = contracts_.to_vector();
  }
  {
    std::lock_guard lock(full_mutex_);
    for (auto& e : full_) e.count = 1;
    snap.full = full_.to_vector();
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
  return record_if_present(full_mutex_, full_, entry, request_id, full_subscription(entry), now);
}

template <class List, class Entry>
bool SubscriptionRegistry::record_if_present(std::mutex& list_mutex, List& list, const Entry& entry,
                                             std::uint32_t request_id, Subscription sub,
                                             Clock::time_point now) {
  std::lock_guard pending_lock(pending_mutex_);
  std::lock_guard lock(list_mutex);
  const Entry* found = list.find(detail::scope_of(entry));
  const bool present = found && found->seq == entry.seq;
  if (present) pending_.add(request_id, std::move(sub), now);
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
  return contracts_.to_vector();
}

std::vector<ActiveFullSubscription> SubscriptionRegistry::full_entries() const {
  std::lock_guard lock(full_mutex_);
  return full_.to_vector();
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
  if (closed_) return out;
  closed_ = true;
  // What a restore had still to make again belongs to the session too: the next one restores it.
  {
    std::lock_guard lock(contracts_mutex_);
    for (const auto& e : contracts_) {
      out.per_contract.push_back(Subscription::per_contract(e.kind, e.contract));
    }
    for (const auto& e : restore_contracts_) {
      if (!contracts_.find(detail::scope_of(e))) {
        out.per_contract.push_back(Subscription::per_contract(e.kind, e.contract));
      }
    }
    contracts_.clear();
  }
  {
    std::lock_guard lock(full_mutex_);
    for (const auto& e : full_) out.full.push_back(full_subscription(e));
    for (const auto& e : restore_full_) {
      if (!full_.find(detail::scope_of(e))) out.full.push_back(full_subscription(e));
    }
    full_.clear();
  }
  restore_contracts_.clear();
  restore_full_.clear();
  return out;
}

}  // namespace velqor::strelq
