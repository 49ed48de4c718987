// A scripted random source for feed tests: each draw lands in a chosen bucket of the range the
// caller asks for, so jitter and pauses are repeatable.
#pragma once

#include <cstdint>
#include <vector>

#include "core/util/random.hpp"

namespace velqor::strelq::test {

class ScriptedRandom final : public RandomSource {
 public:
  // Raw 64-bit draws, repeated cyclically.
  explicit ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
  std::uint64_t next_u64() override {
    const std::uint64_t v = draws_[i_ % draws_.size()];
    ++i_;
    return v;
  }
  // The draw that uniform_u64 over `n` values maps to value `k` (the middle of its bucket).
  static std::uint64_t bucket(std::uint64_t k, std::uint64_t n) {
    const std::uint64_t q = ~std::uint64_t{0} / n;
    return k * q + q / 2;
  }

 private:
  std::vector<std::uint64_t> draws_;
  std::size_t i_ = 0;
};

}  // namespace velqor::strelq::test
