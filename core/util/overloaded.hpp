#pragma once

namespace velqor {
// Visitor built from lambdas, for std::visit.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzz builds' clang).
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace velqor
