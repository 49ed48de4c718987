#include "core/dravoq/decode/row_buffer.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "core/observability/metrics.hpp"
#include "core/util/process.hpp"

namespace velqor::decode::detail {
namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Made at load, not by the first decode (on a runtime thread): a function-local static's guard is
// a lock, and a fork while another thread is inside its making leaves the child waiting on it for
// good.
[[maybe_unused]] const std::size_t g_page_size_at_load = page_size();

std::size_t mapped_length(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

// Each mapping the system makes for us, and each remap of one, is an origin of its own.
constinit std::atomic<std::uint64_t> g_origins{0};
std::uint64_t new_origin() { return g_origins.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- The cache of freed mappings ----
//
// A result dropped hands its pages to the next rows rather than to the system: they are still
// mapped, so rows written there again cost no page faults (the first touch of fresh pages costs
// about as much as decompressing the chunk their rows come from). The pages are marked MADV_FREE,
// so the system takes them back first when memory runs short (they then read zero again), and a
// range unused for kRowCacheIdleMs is given back at the next use of the cache. Slots of their
// own, each claimed by one atomic exchange of its state: no lock, so nothing is held across a
// fork and a thread never waits; a slot busy elsewhere is passed over.
//
// A range lies within one system mapping (its origin). Pieces of one origin that meet are joined
// again when they are filed, so that the next result can take the pages of the last one from
// their start and grow behind its rows through all of them without a system call; pieces of
// different origins never are, as the system would refuse to remap a block that spans two of its
// mappings.

// A cached range: whole pages; every byte from zero_from on reads zero (the rest reads what was
// there or zero, as the system took the page back or not).
struct Range {
  std::byte* data = nullptr;
  std::size_t length = 0;
  std::size_t zero_from = 0;
  std::uint64_t origin = 0;

  std::byte* end() const { return data + length; }
};

enum SlotState : std::uint32_t { kEmpty, kBusy, kFull };

// A slot's fields are written only by the thread that claimed it (kBusy) and published by the
// release of kFull; read by others only as hints for which slot to claim, and again once claimed.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> state{kEmpty};
  std::atomic<std::byte*> data{nullptr};
  std::atomic<std::size_t> length{0};
  std::atomic<std::size_t> zero_from{0};
  std::atomic<std::uint64_t> origin{0};
  std::atomic<std::uint64_t> since_ms{0};  // when it was filed
  std::atomic<std::uint64_t> filed{0};     // the order of filing: the oldest has the lowest

  Range range() const {
    return {data.load(std::memory_order_relaxed), length.load(std::memory_order_relaxed),
            zero_from.load(std::memory_order_relaxed), origin.load(std::memory_order_relaxed)};
  }
};

// Ranges below this are given back at once: they are what a trim leaves, worth no slot.
constexpr std::size_t kMinCached = kMapThreshold;
// Class k holds ranges of [kMinCached << k, kMinCached << (k + 1)) bytes, the last one all larger
// ranges; kSlotsPerClass of each at most.
constexpr std::size_t kClasses = 12;
constexpr std::size_t kSlotsPerClass = 4;

constinit Slot g_slots[kClasses][kSlotsPerClass] = {};
constinit std::atomic<std::size_t> g_cached_bytes{0};
constinit std::atomic<std::int64_t> g_clock_offset_ms{0};
constinit std::atomic<std::uint64_t> g_filings{0};

std::span<Slot> all_slots() { return {&g_slots[0][0], kClasses * kSlotsPerClass}; }

// At most an eighth of the machine's memory, and kRowCacheMaxBytes. Read at load.
const std::size_t g_cache_cap = [] {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const std::size_t eighth = pages > 0 ? static_cast<std::size_t>(pages) * page_size() / 8 : 0;
  return std::min(eighth, kRowCacheMaxBytes);
}();

const metrics::Counter g_kept_bytes("velqor.rows.cache_kept_bytes");
const metrics::Counter g_reused_bytes("velqor.rows.cache_reused_bytes");
const metrics::Counter g_released_bytes("velqor.rows.cache_released_bytes");

std::uint64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 +
         static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000 +
         static_cast<std::uint64_t>(g_clock_offset_ms.load(std::memory_order_relaxed));
}

std::size_t class_of(std::size_t length) {
  const auto k = static_cast<std::size_t>(std::bit_width(length / kMinCached));
  return std::min(k == 0 ? 0 : k - 1, kClasses - 1);
}

bool claim(Slot& s, std::uint32_t from) {
  std::uint32_t expected = from;
  return s.state.load(std::memory_order_relaxed) == from &&
         s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void unclaim(Slot& s) { s.state.store(kFull, std::memory_order_release); }

void give_back(const Range& r) noexcept {
  if (r.length != 0) ::munmap(r.data, r.length);
}

// A claimed slot's range out of the cache, the slot still claimed.
Range empty_claimed(Slot& s) {
  const Range r = s.range();
  s.data.store(nullptr, std::memory_order_relaxed);
  s.length.store(0, std::memory_order_relaxed);
  g_cached_bytes.fetch_sub(r.length, std::memory_order_relaxed);
  return r;
}

// A claimed slot's range out of the cache, the slot free again.
Range take_out(Slot& s) {
  const Range r = empty_claimed(s);
  s.state.store(kEmpty, std::memory_order_release);
  return r;
}

void release(Slot& s) {
  const Range r = take_out(s);
  give_back(r);
  g_released_bytes.add(r.length);
}

bool idle(const Slot& s, std::uint64_t now) {
  return now - s.since_ms.load(std::memory_order_relaxed) > kRowCacheIdleMs;
}

// Ranges unused for kRowCacheIdleMs go back to the system.
void release_idle(std::uint64_t now) {
  for (Slot& s : all_slots()) {
    if (s.state.load(std::memory_order_acquire) != kFull || !idle(s, now)) continue;
    if (!claim(s, kFull)) continue;
    if (idle(s, now)) {
      release(s);
    } else {
      unclaim(s);
    }
  }
}

// The slot of the range filed longest ago, claimed; nullptr when none.
Slot* claim_oldest(std::span<Slot> slots) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    Slot* oldest = nullptr;
    for (Slot& s : slots) {
      if (s.state.load(std::memory_order_acquire) != kFull) continue;
      if (!oldest || s.filed.load(std::memory_order_relaxed) <
                         oldest->filed.load(std::memory_order_relaxed)) {
        oldest = &s;
      }
    }
    if (!oldest) return nullptr;
    if (claim(*oldest, kFull)) return oldest;
  }
  return nullptr;
}

// A cached piece of the same origin that meets `r`, before or after it, out of the cache; or
// none.
Range take_neighbour(const Range& r) {
  for (Slot& s : all_slots()) {
    if (s.state.load(std::memory_order_acquire) != kFull ||
        s.origin.load(std::memory_order_relaxed) != r.origin) {
      continue;
    }
    const std::byte* at = s.data.load(std::memory_order_relaxed);
    if (at != r.end() && at + s.length.load(std::memory_order_relaxed) != r.data) continue;
    if (!claim(s, kFull)) continue;
    const Range n = s.range();
    if (n.origin == r.origin && (n.data == r.end() || n.end() == r.data)) return take_out(s);
    unclaim(s);
  }
  return {};
}

// `first` and `second`, which meets it, as one range.
Range joined(const Range& first, const Range& second) {
  return {first.data, first.length + second.length,
          second.zero_from > 0 ? first.length + second.zero_from : first.zero_from, first.origin};
}

// Files a range (whole pages of a mapping, which the caller gives up; `advised` once its pages are
// marked MADV_FREE), joined with the cached pieces of its origin that meet it; or gives it back
// to the system when it is too small or too large to keep, or no room is left for it.
void file(Range r, bool advised = false) noexcept {
  // Pages from the mark on were never handed out: nothing of ours was written there, and they go
  // back to the system (a buffer's spare capacity, or what a pull reserved and did not use).
  if (const std::size_t kept = mapped_length(std::min(r.zero_from, r.length)); kept < r.length) {
    give_back({r.data + kept, r.length - kept});
    r.length = kept;
  }
  if (r.length == 0) return;
  if (!advised && (r.length < kMinCached || ::madvise(r.data, r.length, MADV_FREE) != 0)) {
    give_back(r);
    return;
  }
  for (int side = 0; side < 2; ++side) {
    const Range n = take_neighbour(r);
    if (n.length == 0) break;
    r = n.data == r.end() ? joined(r, n) : joined(n, r);
  }
  if (r.length < kMinCached || r.length > g_cache_cap) {
    give_back(r);
    return;
  }
  const std::uint64_t now = now_ms();
  release_idle(now);
  // Room under the cap, the oldest ranges given back for it.
  for (std::size_t held = g_cached_bytes.load(std::memory_order_relaxed);;) {
    if (held + r.length <= g_cache_cap) {
      if (g_cached_bytes.compare_exchange_weak(held, held + r.length,
                                               std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    Slot* oldest = claim_oldest(all_slots());
    if (!oldest) {
      give_back(r);
      return;
    }
    release(*oldest);
    held = g_cached_bytes.load(std::memory_order_relaxed);
  }
  auto& row = g_slots[class_of(r.length)];
  Slot* slot = nullptr;
  for (Slot& s : row) {
    if (claim(s, kEmpty)) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    // The class is full: its oldest range makes way.
    slot = claim_oldest(row);
    if (!slot) {
      g_cached_bytes.fetch_sub(r.length, std::memory_order_relaxed);
      give_back(r);
      return;
    }
    const Range old = empty_claimed(*slot);
    give_back(old);
    g_released_bytes.add(old.length);
  }
  slot->data.store(r.data, std::memory_order_relaxed);
  slot->length.store(r.length, std::memory_order_relaxed);
  slot->zero_from.store(std::min(r.zero_from, r.length), std::memory_order_relaxed);
  slot->origin.store(r.origin, std::memory_order_relaxed);
  slot->since_ms.store(now, std::memory_order_relaxed);
  slot->filed.store(g_filings.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  g_kept_bytes.add(r.length);
  slot->state.store(kFull, std::memory_order_release);
}

// The first `length` bytes of a claimed slot's range, out of the cache; the rest is filed again.
Range take_front(Slot& s, std::size_t length) {
  const Range whole = take_out(s);
  const std::size_t n = std::min(length, whole.length);
  g_reused_bytes.add(n);
  if (n < whole.length) {
    file({whole.data + n, whole.length - n, std::max(whole.zero_from, n) - n, whole.origin}, true);
  }
  return {whole.data, n, std::min(whole.zero_from, n), whole.origin};
}

// A cached range of `length` bytes (a whole number of pages), or none. The smallest class that
// may hold one is looked at first.
Range take_at_least(std::size_t length) {
  release_idle(now_ms());
  for (std::size_t k = class_of(length); k < kClasses; ++k) {
    for (Slot& s : g_slots[k]) {
      if (s.state.load(std::memory_order_acquire) != kFull ||
          s.length.load(std::memory_order_relaxed) < length || !claim(s, kFull)) {
        continue;
      }
      if (s.length.load(std::memory_order_relaxed) >= length) return take_front(s, length);
      unclaim(s);
    }
  }
  return {};
}

// Up to `length` bytes of the cached range of origin `origin` that starts at `at`; or none.
Range take_starting_at(const std::byte* at, std::uint64_t origin, std::size_t length) {
  for (Slot& s : all_slots()) {
    if (s.state.load(std::memory_order_acquire) != kFull ||
        s.data.load(std::memory_order_relaxed) != at ||
        s.origin.load(std::memory_order_relaxed) != origin || !claim(s, kFull)) {
      continue;
    }
    if (s.data.load(std::memory_order_relaxed) == at &&
        s.origin.load(std::memory_order_relaxed) == origin) {
      return take_front(s, length);
    }
    unclaim(s);
  }
  return {};
}

// The forked child drops the cache: its pages are the parent's, shared until written, and a
// child that never pulls would hold them for nothing. A slot that a thread of the parent had
// claimed is forgotten with what it held (that thread does not exist here).
void drop_in_child() noexcept {
  for (Slot& s : all_slots()) {
    if (s.state.load(std::memory_order_relaxed) == kFull) give_back(s.range());
    s.data.store(nullptr, std::memory_order_relaxed);
    s.length.store(0, std::memory_order_relaxed);
    s.state.store(kEmpty, std::memory_order_relaxed);
  }
  g_cached_bytes.store(0, std::memory_order_relaxed);
}

// After the process's handler, as every child handler of the library; it takes no lock, so its
// place among the others is free.
[[maybe_unused]] const int g_cache_at_load = [] {
  velqor::detail::register_process_fork_handler();
  return pthread_atfork(nullptr, nullptr, &drop_in_child);
}();

RowBlock heap_block(std::size_t bytes) {
  return {static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kRowAlign})), bytes, 0,
          SIZE_MAX};
}

RowBlock map_block(std::size_t bytes) {
  const std::size_t length = mapped_length(bytes);
  if (const Range r = take_at_least(length); r.length != 0) {
    return {r.data, bytes, r.origin, r.zero_from};
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return {static_cast<std::byte*>(p), bytes, new_origin(), 0};
}

// A mapped block from `from` to `to` bytes of whole pages: the cached pages of its origin right
// behind it first, then pages the system remaps or adds.
void grow_mapping(RowBlock& block, std::size_t from, std::size_t to) {
  std::size_t have = from;
  while (have < to) {
    const Range next = take_starting_at(block.data + have, block.origin, to - have);
    if (next.length == 0) break;
    if (next.zero_from > 0) block.zero_from = have + next.zero_from;
    have += next.length;
    block.bytes = have;  // spans them, should the system refuse the rest
  }
  if (have < to) {
    void* p = ::mremap(block.data, have, to, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    block.data = static_cast<std::byte*>(p);
    block.origin = new_origin();
  }
}

}  // namespace

void row_block_free(RowBlock block) noexcept {
  if (!block.data) return;
  if (block.mapped()) {
    file({block.data, mapped_length(block.bytes), block.zero_from, block.origin});
  } else {
    ::operator delete(block.data, std::align_val_t{kRowAlign});
  }
}

void row_block_discard_front(RowBlock block, std::size_t from, std::size_t to) noexcept {
  if (!block.mapped()) return;
  const std::size_t page = page_size();
  const std::size_t begin = from / page * page;
  const std::size_t end = to / page * page;
  if (end > begin) ::madvise(block.data + begin, end - begin, MADV_DONTNEED);
}

void row_block_prefault(RowBlock block, std::size_t from, std::size_t to) noexcept {
  if (!block.mapped()) return;
  const std::size_t page = page_size();
  const std::size_t begin = from / page * page;
  const std::size_t end = std::min(mapped_length(to), mapped_length(block.bytes));
  // Only advice: a kernel without it leaves the pages to be faulted in as they are written.
  if (end > begin) (void)::madvise(block.data + begin, end - begin, MADV_POPULATE_WRITE);
}

void row_block_resize(RowBlock& block, std::size_t bytes, std::size_t keep) {
  if (bytes == 0) {
    row_block_free(std::exchange(block, {}));
    return;
  }
  if (block.mapped()) {
    // Pages move (or the mapping grows or shrinks in place): the rows are never copied.
    const std::size_t from = mapped_length(block.bytes);
    const std::size_t to = mapped_length(bytes);
    if (to > from) {
      grow_mapping(block, from, to);
    } else if (to < from) {
      // The pages given up go to the cache; only the last page kept may hold rows past the new
      // size.
      file({block.data + to, from - to, std::max(block.zero_from, to) - to, block.origin});
      block.zero_from = std::min(block.zero_from, to);
    }
    block.bytes = bytes;
    return;
  }
  RowBlock fresh = bytes >= kMapThreshold ? map_block(bytes) : heap_block(bytes);
  if (keep > 0) std::memcpy(fresh.data, block.data, std::min(keep, bytes));
  // The copied rows lie below the mark (a cached range's mark may be higher already).
  if (fresh.mapped()) fresh.zero_from = std::max(fresh.zero_from, std::min(keep, bytes));
  row_block_free(std::exchange(block, fresh));
}

RowCacheHeld row_cache_held() noexcept {
  RowCacheHeld held;
  for (Slot& s : all_slots()) {
    if (!claim(s, kFull)) continue;
    const Range r = s.range();
    ++held.mappings;
    held.bytes += r.length;
    // Which of its pages the system has not taken back.
    unsigned char resident[1024];
    const std::size_t page = page_size();
    for (std::size_t at = 0; at < r.length; at += sizeof resident * page) {
      const std::size_t n = std::min(sizeof resident, (r.length - at) / page);
      if (::mincore(r.data + at, n * page, resident) != 0) break;
      for (std::size_t i = 0; i < n; ++i) held.resident_bytes += (resident[i] & 1) * page;
    }
    unclaim(s);
  }
  return held;
}

void row_cache_release_idle() noexcept { release_idle(now_ms()); }

void row_cache_clock_ahead(std::int64_t ms) noexcept {
  g_clock_offset_ms.fetch_add(ms, std::memory_order_relaxed);
}

}  // namespace velqor::decode::detail
