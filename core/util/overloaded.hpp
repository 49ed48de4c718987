#pragma once

namespace velqor {
// Visitor built from lambdas, for std::visit.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
}  // namespace velqor
