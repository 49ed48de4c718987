/*
 * Routes the program's operator new and delete forms through allocate and release, which keep a
 * small header in front of each block. A Tally arms the calling thread's state, and allocate then
 * counts, records or fails that thread's requests. The header remembers whether its block was
 * counted, so release can lower the shared atomic totals from any thread, even once the Tally is
 * gone.
 */
#include "alloc_tally.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velqor::testing {
namespace {

// Every block starts with this header, `prefix` bytes before the address handed out.
struct Header {
  std::uint32_t magic;
  // 0 for a block made while its thread was not armed, 1 for a counted plain block, 2 for a
  // counted aligned one.
  std::uint32_t counted;
  std::size_t prefix;
};
constexpr std::uint32_t kMagic = 0x7a11'7a11;

constexpr std::size_t kMaxRecorded = 4096;

// The record is a fixed array because a growing container would call operator new from inside
// allocate. Past kMaxRecorded, aligned blocks are still counted but no longer recorded.
struct ThreadState {
  bool armed = false;
  std::int64_t made = 0;
  std::int64_t fail_at = 0;  // 0: never
  AlignedAllocation aligned[kMaxRecorded];
  std::size_t n_aligned = 0;
};

thread_local ThreadState t_state;
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_live_aligned{0};

void* allocate(std::size_t size, std::size_t alignment, bool aligned) {
  ThreadState& t = t_state;
  const bool counted = t.armed;
  if (counted) {
    ++t.made;
    // The failed request stays in made but never reaches the live totals, and as made moves on,
    // only this one request throws.
    if (t.fail_at != 0 && t.made == t.fail_at) throw std::bad_alloc();
  }
  // The prefix is at least one alignment so that the address handed out stays aligned. With
  // alignment 64 and size 100, prefix is 64 and total goes from 164 up to 192, since aligned_alloc
  // wants a multiple of the alignment.
  const std::size_t prefix = alignment < sizeof(Header) ? sizeof(Header) : alignment;
  std::size_t total = prefix + size;
  total = (total + alignment - 1) / alignment * alignment;
  void* raw = aligned ? std::aligned_alloc(alignment, total) : std::malloc(total);
  if (raw == nullptr) throw std::bad_alloc();
  auto* user = static_cast<std::byte*>(raw) + prefix;
  Header h{kMagic, counted ? 1u + (aligned ? 1u : 0u) : 0u, prefix};
  std::memcpy(user - sizeof(Header), &h, sizeof h);
  if (counted) {
    g_live.fetch_add(1);
    if (aligned) {
      g_live_aligned.fetch_add(1);
      if (t.n_aligned < kMaxRecorded) t.aligned[t.n_aligned++] = {user, size, alignment};
    }
  }
  return user;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* user = static_cast<std::byte*>(p);
  Header h;
  std::memcpy(&h, user - sizeof(Header), sizeof h);
  // A block that did not come from allocate has no such mark, and its prefix could not be used to
  // find the start to free.
  if (h.magic != kMagic) std::abort();
  if (h.counted != 0) {
    g_live.fetch_sub(1);
    if (h.counted == 2) g_live_aligned.fetch_sub(1);
  }
  std::free(user - h.prefix);
}

}  // namespace

Tally::Tally() {
  // Starts made, fail_at and the record afresh for this thread; the live totals are process-wide
  // and carry over.
  t_state = ThreadState{};
  t_state.armed = true;
}
Tally::~Tally() {
  t_state.armed = false;
  t_state.fail_at = 0;
}

std::int64_t Tally::live() { return g_live.load(); }
std::int64_t Tally::live_aligned() { return g_live_aligned.load(); }
std::int64_t Tally::made() const { return t_state.made; }

std::vector<AlignedAllocation> Tally::aligned() const {
  // Disarmed while copying, so the vector's own block is neither counted now nor subtracted when
  // the caller frees it.
  const bool was = t_state.armed;
  t_state.armed = false;
  std::vector<AlignedAllocation> out(t_state.aligned, t_state.aligned + t_state.n_aligned);
  t_state.armed = was;
  return out;
}

// With made at 5, k = 1 gives 6, which the next counted allocation reaches; k = 0 turns failing
// off.
void Tally::fail_at(std::int64_t k) { t_state.fail_at = k == 0 ? 0 : t_state.made + k; }
void Tally::pause() { t_state.armed = false; }

}  // namespace velqor::testing

// Every form is replaced, so that no allocation bypasses the header (a sanitizer runtime brings
// its own forms, which would not forward to these).
void* operator new(std::size_t size) {
  return velqor::testing::allocate(size, alignof(std::max_align_t), false);
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::align_val_t al) {
  return velqor::testing::allocate(size, static_cast<std::size_t>(al), true);
}
void* operator new[](std::size_t size, std::align_val_t al) { return ::operator new(size, al); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would terminate the program, so a failure, forced
  // ones included, becomes a null result.
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return ::operator new(size, t);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, al);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t& t) noexcept {
  return ::operator new(size, al, t);
}
void operator delete(void* p) noexcept { velqor::testing::release(p); }
void operator delete[](void* p) noexcept { velqor::testing::release(p); }
void operator delete(void* p, std::size_t) noexcept { velqor::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { velqor::testing::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { velqor::testing::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { velqor::testing::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  velqor::testing::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  velqor::testing::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { velqor::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { velqor::testing::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  velqor::testing::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  velqor::testing::release(p);
}
