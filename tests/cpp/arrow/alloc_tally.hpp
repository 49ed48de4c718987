// Counts the heap allocations of this test program. Every operator new of the program is
// replaced: while a Tally is alive on a thread, that thread's allocations are counted (and their
// frees, on any thread), aligned ones are recorded with their address and size, and one of them
// can be made to throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velqor::testing {

struct AlignedAllocation {
  const void* address;
  std::size_t size;
  std::size_t alignment;
};

class Tally {
 public:
  Tally();
  ~Tally();
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Counted allocations not yet freed: all of them, and the aligned ones.
  static std::int64_t live();
  static std::int64_t live_aligned();
  // Counted allocations made so far, and the aligned ones in the order they were made.
  std::int64_t made() const;
  std::vector<AlignedAllocation> aligned() const;
  // The `k`-th counted allocation from now (1 = the next) throws std::bad_alloc.
  void fail_at(std::int64_t k);
  // Stops counting this thread's allocations (their frees are still counted).
  void pause();
};

}  // namespace velqor::testing
