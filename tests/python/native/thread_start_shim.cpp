// velqor_thread_start_shim: preloaded (LD_PRELOAD) into a test's interpreter, it makes one thread
// start fail with EAGAIN, as it fails in a process at its thread limit. The start that fails is
// the next one made by the thread that started the thread named VELQOR_TEST_FAIL_START_AFTER
// ("velqor-blk-2" picks the fourth blocking thread). Every library thread names itself as it
// starts, so the shim holds each start of a C++ thread until that thread has named itself:
// the next start of its maker comes after that naming. With VELQOR_TEST_FAIL_START_IN_FORK set,
// the failing start is held until a fork() is in progress (begun in the interpreter, which then
// holds what a starting thread's start hook needs, and not yet returned), so that the failure
// meets it whatever the timing; a fork that waits for the start's fence counts. Only the process
// that loaded it fails a start: a forked child makes its own runtime as any program does.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SetNameFn = int (*)(pthread_t, const char*);
using ForkFn = pid_t (*)();

const CreateFn real_create = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
const SetNameFn real_setname = reinterpret_cast<SetNameFn>(dlsym(RTLD_NEXT, "pthread_setname_np"));
const ForkFn real_fork = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));

const char* const g_after = std::getenv("VELQOR_TEST_FAIL_START_AFTER");
const bool g_in_fork = std::getenv("VELQOR_TEST_FAIL_START_IN_FORK") != nullptr;
const pid_t g_loader = ::getpid();

bool in_loader() { return ::getpid() == g_loader; }

std::atomic<bool> g_named{false};  // the thread named g_after has been named; g_maker made it
std::atomic<pthread_t> g_maker{};
std::atomic<bool> g_fired{false};
std::atomic<unsigned long> g_forks{0};        // fork() calls begun
std::atomic<unsigned long> g_forks_back{0};   // and returned in this process

// A start the shim holds: what the new thread runs, who made it, and whether it has named itself
// (or ended without a name).
struct Start {
  void* (*routine)(void*);
  void* arg;
  pthread_t maker;
  std::atomic<bool> named{false};
  std::atomic<int> users{2};  // the maker and the thread
  void drop() {
    if (users.fetch_sub(1) == 1) delete this;
  }
};
thread_local Start* t_start = nullptr;

void* run_start(void* p) {
  t_start = static_cast<Start*>(p);
  void* result = t_start->routine(t_start->arg);
  t_start->named.store(true);  // a thread that never named itself lets its maker go too
  t_start->drop();
  t_start = nullptr;
  return result;
}

// A start of a C++ thread (std::thread): the C++ runtime library's code makes this call, right
// here or beneath a sanitizer's wrapper of it.
bool from_std_thread() {
  void* frames[8];
  const int n = ::backtrace(frames, 8);
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libstdc++") != nullptr) {
      return true;
    }
  }
  return false;
}

// Until a fork is in progress. Bounded, so that a program that never forks still ends (with the
// failure, late).
void wait_for_a_fork() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_forks.load() == g_forks_back.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Until the thread just started has named itself, bounded as above.
void wait_for_the_name(const Start& start) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!start.named.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_setname_np(pthread_t thread, const char* name) {
  const bool own = pthread_equal(thread, pthread_self()) != 0;
  if (g_after != nullptr && in_loader() && own && t_start != nullptr && !g_named.load() &&
      std::strcmp(name, g_after) == 0) {
    g_maker.store(t_start->maker);
    g_named.store(true);
  }
  const int rc = real_setname(thread, name);
  if (own && t_start != nullptr) t_start->named.store(true);
  return rc;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*routine)(void*), void* arg) {
  if (g_after == nullptr || !in_loader()) return real_create(thread, attr, routine, arg);
  if (g_named.load() && pthread_equal(g_maker.load(), pthread_self()) && !g_fired.exchange(true)) {
    if (g_in_fork) wait_for_a_fork();
    return EAGAIN;
  }
  if (!from_std_thread()) return real_create(thread, attr, routine, arg);
  auto* start = new (std::nothrow) Start{routine, arg, pthread_self()};
  if (start == nullptr) return EAGAIN;
  const int rc = real_create(thread, attr, &run_start, start);
  if (rc != 0) {
    delete start;
    return rc;
  }
  wait_for_the_name(*start);
  start->drop();
  return 0;
}

__attribute__((visibility("default"))) pid_t fork() {
  g_forks.fetch_add(1);
  const pid_t pid = real_fork();
  if (pid != 0) g_forks_back.fetch_add(1);
  return pid;
}

}  // extern "C"
