// The lanes between the taps and the writer of a Recorder: a lane is one tap's, a list of blocks
// of events that only its tap fills and that the writer reads as far as they are filled, each
// event published by one store (DESIGN.md, "Recording the feed"). For recorder.cpp and
// recorder_tap.cpp alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/strelq/contract.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/recorder.hpp"

namespace velqor::strelq::detail {

// A lane's events go to the writer a block at a time, and a block copies each contract its events
// name once (a small cache of the contracts copied so far notes them).
inline constexpr std::uint32_t kBlockEvents = 2048;
inline constexpr std::size_t kPinSlots = 128;

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace velqor::strelq::detail

namespace velqor::strelq {

struct Recorder::Block {
  struct Slot {
    StreamEvent event;
    std::uint64_t at = 0;
  };
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(detail::kBlockEvents);
  std::atomic<std::uint32_t> count{0};  // slots filled: the tap's store publishes them
  std::uint32_t taken = 0;              // slots the writer took (writer only)
  // Copies of the contracts its data events name, which they borrow: the writer reads these, and
  // never the feed's own, whose reference counts the other threads keep changing.
  std::deque<Contract> contracts;
  Lane* lane = nullptr;                 // with the lock: the lane it was filled by, while it lives
};

struct Recorder::Lane {
  Block* block = nullptr;               // being filled; changed with the lock
  std::uint64_t published = 0;          // tap only: events put in the lane
  std::atomic<std::uint64_t> taken{0};  // events of it the writer took; written with the lock
  // Tap only: a stretch of waits reported, and one of events left unwritten past the flush; the
  // lane's end told (after the last take or a failure), and whether its events count as not
  // written from then on.
  bool behind = false, late = false, settled = false, failed = false;
  // Tap only: the feed's contracts `block` holds copies of, and the copies.
  std::array<const Contract*, detail::kPinSlots> pinned{};
  std::array<const Contract*, detail::kPinSlots> copies{};
  // The age of what the lane holds, counted from each event's arrival (its tap), with no clock
  // read per event: the tap marks the first event it puts in the lane once the writer has taken
  // all before it (the lane's index of it, and the steady time (ns), read just after its tap, so
  // never before it arrived). A mark of index i bounds the arrival of every event from i on, and
  // is stale once the writer has taken past it. Tap only, then published for the writer's take:
  // the time, then the index (release), so that a time read with an index is that mark's or a
  // later one's.
  std::uint64_t mark_index = 0;
  std::int64_t mark_ns = 0;
  std::atomic<std::uint64_t> published_mark{UINT64_MAX};
  std::atomic<std::int64_t> published_mark_ns{0};
  // Tap only: the steady time (ns) from which, without a report meanwhile, the oldest event
  // known not yet written has waited past the flush; 0 when none waits.
  std::int64_t late_at = 0;

  void mark(std::uint64_t index, std::int64_t ns) {
    mark_index = index;
    mark_ns = ns;
    published_mark_ns.store(ns, std::memory_order_relaxed);
    published_mark.store(index, std::memory_order_release);
  }
  // With the lock (the writer's take): an upper bound of the arrival of the lane's event
  // `first`, or `fallback` when no mark bounds it.
  std::int64_t arrival_bound(std::uint64_t first, std::int64_t fallback) const {
    const std::uint64_t index = published_mark.load(std::memory_order_acquire);
    const std::int64_t ns = published_mark_ns.load(std::memory_order_relaxed);
    return index != UINT64_MAX && index >= first ? ns : fallback;
  }
};

}  // namespace velqor::strelq
