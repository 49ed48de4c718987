// velqor_thread_start_shim: preloaded (LD_PRELOAD) into a test's interpreter, it makes one thread
// start fail with EAGAIN, as it fails in a process at its thread limit. The start that fails is
// the first one made, after that naming, by the thread that named a thread
// VELQOR_TEST_FAIL_START_AFTER (the runtime names each of its threads as soon as it has started
// it, so "velqor-blk-2" picks the fourth blocking thread). With VELQOR_TEST_FAIL_START_IN_FORK
// set, that naming is held until a fork() begins, so that the failure meets a fork in progress
// whatever the timing. The naming, not the start: a start runs under the library's fork fence,
// which a fork waits for. Only the process that loaded it fails a start: a forked child makes its
// own runtime as any program does.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

std::atomic<bool> g_named{false};  // the thread named g_after has been named, by g_namer
std::atomic<pthread_t> g_namer{};
std::atomic<bool> g_fired{false};
std::atomic<unsigned long> g_forks{0};  // fork() calls begun

// Until a fork begins: one that began before may be past the point where the failure would meet
// it (it may have passed the library's fork handlers already). Bounded, so that a program that
// never forks still ends (with the failure, late).
void wait_for_a_fork() {
  const unsigned long before = g_forks.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_forks.load() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_setname_np(pthread_t thread, const char* name) {
  if (g_after != nullptr && in_loader() && !g_named.load() && std::strcmp(name, g_after) == 0) {
    if (g_in_fork) wait_for_a_fork();
    g_namer.store(pthread_self());
    g_named.store(true);
  }
  return real_setname(thread, name);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  if (g_named.load() && in_loader() && pthread_equal(g_namer.load(), pthread_self()) &&
      !g_fired.exchange(true)) {
    return EAGAIN;
  }
  return real_create(thread, attr, start, arg);
}

__attribute__((visibility("default"))) pid_t fork() {
  g_forks.fetch_add(1);
  return real_fork();
}

}  // extern "C"
