#include "core/util/thread_blocks.hpp"

#include <cxxabi.h>
#include <link.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace velqor {
namespace {

thread_local unsigned char t_own_block;

// A thread-local's address is in the thread's block of its module: asking for it makes the block.
void use_own_block() noexcept { asm volatile("" : : "r"(&t_own_block) : "memory"); }

// The C++ runtime keeps a thread's exceptions in its block (what every throw and catch reads).
void use_runtime_block() noexcept { asm volatile("" : : "r"(abi::__cxa_get_globals()) : "memory"); }

// The two blocks, each used by one of these; the runtime's is the module's own where the
// runtime is linked into it.
constexpr std::array<void (*)() noexcept, 2> kUses = {&use_own_block, &use_runtime_block};

// What the C library asks of malloc for the block of the module that holds `address`: 0 for a
// module without thread-local storage, or for `seen_module`, whose block is counted already.
struct Lookup {
  std::uintptr_t address;
  std::size_t seen_module;
  std::size_t module = 0;
  std::size_t request = 0;
};

int look_up_block(dl_phdr_info* info, std::size_t, void* data) {
  auto& lookup = *static_cast<Lookup*>(data);
  const ElfW(Phdr)* tls = nullptr;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_TLS) tls = &segment;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && lookup.address >= start &&
        lookup.address - start < segment.p_memsz) {
      holds = true;
    }
  }
  if (!holds) return 0;
  lookup.module = info->dlpi_tls_modid;
  if (tls != nullptr && lookup.module != 0 && lookup.module != lookup.seen_module) {
    // The block's own size where malloc's alignment serves it, else with room to align it.
    const std::size_t align = tls->p_align;
    const bool served = align <= alignof(std::max_align_t) && (align & (align - 1)) == 0;
    lookup.request = served ? tls->p_memsz : tls->p_memsz + align - 1;
  }
  return 1;
}

struct Requests {
  std::array<std::size_t, kUses.size()> bytes{};
};

Requests measure() noexcept {
  Requests r;
  const std::array<std::uintptr_t, kUses.size()> in = {
      reinterpret_cast<std::uintptr_t>(&use_own_block),
      reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals)};
  std::size_t seen = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    Lookup lookup{.address = in[i], .seen_module = seen};
    dl_iterate_phdr(&look_up_block, &lookup);
    r.bytes[i] = lookup.request;
    if (seen == 0) seen = lookup.module;
  }
  return r;
}

// Measured at load, before any library thread can start.
const Requests g_requests = measure();

}  // namespace

bool take_thread_blocks() noexcept {
  std::array<void*, kUses.size()> held{};
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (g_requests.bytes[i] == 0) continue;
    held[i] = std::malloc(g_requests.bytes[i]);
    if (held[i] == nullptr) {
      for (void* p : held) std::free(p);
      return false;
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    std::free(held[i]);
    kUses[i]();
  }
  return true;
}

namespace {
// The thread that loads the library (the importing one) takes its blocks here.
[[maybe_unused]] const bool g_loader_took_its_blocks = take_thread_blocks();
}  // namespace

}  // namespace velqor
