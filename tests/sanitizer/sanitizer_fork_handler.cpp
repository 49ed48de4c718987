// The fork handler that this compiler's AddressSanitizer runtime lacks, for the sanitizer builds
// of the tests. GCC 12's runtime registers none: fork() copies its allocator, its thread registry
// and its stack depot with whatever lock another thread holds at that moment, and the child then
// waits for that lock for good at its first allocation. Such a hold is common, not rare: a thread
// that needs a new mapping inside the runtime waits there for the fork itself, which holds the
// address space while it copies it.
//
// The handler holds those locks across the fork, as the runtime's own leak checker holds them to
// stop the world, with the runtime's functions for it; they are not exported, so they are found
// by name in the runtime's symbol table. It must be registered before any other fork handler of
// the process, so that it takes the locks after every other prepare handler, which may allocate,
// and gives them back before any other parent or child handler: it is loaded right after the
// runtime (LD_PRELOAD) or linked into a test program, and registers while the program loads.
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include "tests/cpp/support/elf_symbols.hpp"

namespace {

using Step = void (*)();

// In the order the prepare step takes them (the runtime's leak checker's order); given back in
// the reverse order.
constexpr std::array<std::string_view, 3> kLocks = {
    "_ZN6__lsan18LockThreadRegistryEv",   // __lsan::LockThreadRegistry()
    "_ZN6__lsan13LockAllocatorEv",        // __lsan::LockAllocator()
    "_ZN11__sanitizer17StackDepotLockAllEv",  // __sanitizer::StackDepotLockAll()
};
constexpr std::array<std::string_view, 3> kUnlocks = {
    "_ZN6__lsan20UnlockThreadRegistryEv",
    "_ZN6__lsan15UnlockAllocatorEv",
    "_ZN11__sanitizer19StackDepotUnlockAllEv",
};

std::array<Step, kLocks.size()> g_lock{};
std::array<Step, kUnlocks.size()> g_unlock{};

// Fills `steps` with the functions of those names in the file's symbol table, relocated to where
// the runtime is loaded; whether every one was found.
template <size_t N>
bool resolve(const velqor::testing::MappedFile& file, std::uintptr_t base,
             const std::array<std::string_view, N>& names, std::array<Step, N>& steps) {
  velqor::testing::each_function_symbol(file, [&](const velqor::testing::FunctionSymbol& sym) {
    for (size_t n = 0; n < N; ++n) {
      if (sym.name == names[n]) steps[n] = reinterpret_cast<Step>(base + sym.value);
    }
    return false;
  });
  for (Step step : steps) {
    if (step == nullptr) return false;
  }
  return true;
}

void hold_for_fork() {
  for (Step lock : g_lock) lock();
}

void release_after_fork() {
  for (auto it = g_unlock.rbegin(); it != g_unlock.rend(); ++it) (*it)();
}

void say(std::string_view line) {
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

__attribute__((constructor)) void register_fork_handler() {
  const velqor::testing::LoadedObject runtime = velqor::testing::loaded_object("/libasan.so");
  if (runtime.path == nullptr) return;  // not a sanitized process
  const velqor::testing::MappedFile file(runtime.path);
  if (!resolve(file, runtime.base, kLocks, g_lock) ||
      !resolve(file, runtime.base, kUnlocks, g_unlock)) {
    say("sanitizer fork handler: the runtime's locks are not in its symbol table; a forked child "
        "may hang on one of them\n");
    return;
  }
  if (::pthread_atfork(hold_for_fork, release_after_fork, release_after_fork) != 0) {
    say("sanitizer fork handler: pthread_atfork failed\n");
  }
}

}  // namespace
