// An LD_PRELOAD shim of the C++ runtime's __cxa_guard_acquire, which compiled code calls only
// while a function-local static's guard is not yet set: its making, or a wait for another
// thread's. Each such call made on a thread other than the process's main one, for a guard inside
// the shared object named by VELQOR_GUARD_WATCH_MODULE (a file name, "velqor.abi3.so"), appends
// one line to the file VELQOR_GUARD_WATCH_LOG: the guard's offset in that object (hexadecimal)
// and the thread's name. Then the call goes on as the runtime's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Acquire = int (*)(std::uint64_t*);

// Looked up at the first call (never in a function-local static of this file, whose making would
// call back in here). The C++ runtime may not be in the global scope (an interpreter that does
// not link it gets it with the first extension that does): then it is found by its name.
std::atomic<Acquire> g_real{nullptr};
Acquire real() {
  Acquire acquire = g_real.load(std::memory_order_acquire);
  if (acquire == nullptr) {
    void* found = dlsym(RTLD_NEXT, "__cxa_guard_acquire");
    if (found == nullptr) {
      if (void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
        found = dlsym(runtime, "__cxa_guard_acquire");
      }
    }
    if (found == nullptr) std::abort();
    acquire = reinterpret_cast<Acquire>(found);
    g_real.store(acquire, std::memory_order_release);
  }
  return acquire;
}

const char* g_module = nullptr;
int g_log = -1;

__attribute__((constructor)) void start_watching() {
  g_module = std::getenv("VELQOR_GUARD_WATCH_MODULE");
  if (const char* log = std::getenv("VELQOR_GUARD_WATCH_LOG")) {
    g_log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

bool in_watched_module(const Dl_info& info) {
  if (g_module == nullptr || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : info.dli_fname, g_module) == 0;
}

void record(std::uint64_t* guard) {
  if (g_log < 0 || ::gettid() == ::getpid()) return;
  Dl_info info{};
  if (dladdr(guard, &info) == 0 || !in_watched_module(info)) return;
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  char line[64];
  const int n = std::snprintf(
      line, sizeof line, "%zx %s\n",
      static_cast<std::size_t>(reinterpret_cast<char*>(guard) - static_cast<char*>(info.dli_fbase)),
      name);
  if (n > 0) (void)!::write(g_log, line, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __cxa_guard_acquire(std::uint64_t* guard) {
  record(guard);
  return real()(guard);
}
