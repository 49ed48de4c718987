/*
 * Hashes subscriptions and their lookup scopes so that a key built from a caller's contract finds
 * an equal stored one. Each form folds its fields one by one through mix, where order matters.
 */
#include "core/strelq/subscription_scope.hpp"

#include <functional>
#include <string_view>
#include <variant>

namespace velqor::strelq::detail {
namespace {

std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

std::size_t ScopeHash::operator()(const ContractScope& s) const {
  const Contract& c = *s.contract;
  std::size_t h = std::hash<std::string_view>{}(c.symbol_text());
  h = mix(h, static_cast<std::size_t>(s.kind));
  h = mix(h, static_cast<std::size_t>(c.sec_type));
  // An absent expiration or strike hashes as all ones, keeping it apart from a present zero.
  h = mix(h, c.expiration ? static_cast<std::size_t>(*c.expiration) : ~std::size_t{0});
  h = mix(h,
          c.strike_thousandths ? static_cast<std::size_t>(*c.strike_thousandths) : ~std::size_t{0});
  // Present values give 0 or 1, so 2 marks absence.
  return mix(h, c.is_call ? static_cast<std::size_t>(*c.is_call) : 2);
}

std::size_t ScopeHash::operator()(const FullScope& s) const {
  return mix(static_cast<std::size_t>(s.kind), static_cast<std::size_t>(s.sec_type));
}

// A full stream's kind maps one to one onto its list kind, so the scope's hash serves.
std::size_t ScopeHash::operator()(const Subscription& sub) const {
  return std::visit([this](const auto& part) { return (*this)(scope_of(part)); }, sub.scope);
}

}  // namespace velqor::strelq::detail
