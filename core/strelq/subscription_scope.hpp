// What a subscription is looked up by: a per-contract one by kind and contract value, a
// full-stream one by list kind and security type, and a hash over both forms, for the
// registry's indexes.
#pragma once

#include <cstddef>

#include "core/strelq/subscription.hpp"

namespace velqor::strelq::detail {

// The contract is an entry's own, or the caller's for a lookup; the key lives no longer than it.
struct ContractScope {
  SubscriptionKind kind;
  const Contract* contract;
  friend bool operator==(const ContractScope& a, const ContractScope& b) {
    return a.kind == b.kind && (a.contract == b.contract || *a.contract == *b.contract);
  }
};
struct FullScope {
  SubscriptionKind kind;
  SecType sec_type;
  friend bool operator==(const FullScope&, const FullScope&) = default;
};

inline ContractScope scope_of(const Subscription::PerContract& p) {
  return {p.kind, p.contract.get()};
}
inline FullScope scope_of(const Subscription::FullStream& f) {
  return {list_kind(f.kind), f.sec_type};
}

// Agrees with the scopes' == and with Subscription's.
struct ScopeHash {
  std::size_t operator()(const ContractScope& s) const;
  std::size_t operator()(const FullScope& s) const;
  std::size_t operator()(const Subscription& sub) const;
};

}  // namespace velqor::strelq::detail
