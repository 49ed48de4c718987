#include "late_fork_handlers.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "symbol_names.hpp"

// The C library's registration, which its own pthread_atfork calls with the registering module.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* dso_handle);
extern "C" void* __dso_handle;

namespace velqor::testing {
namespace {

struct Fork {
  std::string during;
  pid_t pid;  // -1 when the fork failed, with `error`
  int error;
};

struct Watch {
  Watch(int (*probe)(), std::chrono::seconds bound) : probe(probe), bound(bound) {}

  int (*const probe)();
  const std::chrono::seconds bound;
  const pid_t process = ::getpid();  // a child's copy of the watch forks nothing
  std::mutex mutex;
  const char* during = nullptr;  // guarded by mutex
  std::vector<Fork> forks;       // guarded by mutex
};
std::atomic<Watch*> g_watch{nullptr};

// The registrations of this program's handlers, kept from the first one on: made with constant
// initialisation, before any registration of the static initialisation can come.
constexpr std::size_t kKept = 64;
ForkHandlers g_registered[kKept];
std::atomic<std::size_t> g_registrations{0};


// Forks from a thread of its own, so that the registering thread keeps whatever it holds while
// the child is made; the child runs the probe alone, within the bound.
void fork_beside(Watch& w) {
  pid_t pid = -1;
  int error = 0;
  std::thread([&] {
    pid = ::fork();
    if (pid == 0) {
      ::alarm(static_cast<unsigned>(w.bound.count()));
      ::_exit(w.probe());
    }
    error = errno;
  }).join();
  std::lock_guard lock(w.mutex);
  w.forks.push_back({w.during, pid, error});
}

std::string end_of(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  }
  return "ended with status " + std::to_string(status);
}

// The child's end; one still running well after its alarm is killed.
std::string wait_for_end(const Fork& f, std::chrono::seconds bound) {
  const pid_t pid = f.pid;
  if (pid < 0) return "could not be made: " + std::string(::strerror(f.error));
  const auto deadline = std::chrono::steady_clock::now() + bound + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "was still running after its alarm, and was killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return end_of(status);
}

}  // namespace

std::vector<LateFork> late_fork_handlers(std::span<const FirstUse> uses, int (*probe)(),
                                         std::chrono::seconds bound) {
  Watch watch(probe, bound);
  g_watch.store(&watch);
  for (const FirstUse& use : uses) {
    {
      std::lock_guard lock(watch.mutex);
      watch.during = use.name;
    }
    use.run();
  }
  g_watch.store(nullptr);
  std::vector<LateFork> late;
  std::lock_guard lock(watch.mutex);
  for (const Fork& f : watch.forks) late.push_back({f.during, wait_for_end(f, bound)});
  return late;
}

std::vector<ForkHandlers> registered_fork_handlers() {
  const std::size_t n = g_registrations.load();
  // More than it keeps is a fault of its own: the list ends with an empty registration then.
  std::vector<ForkHandlers> out(g_registered, g_registered + std::min(n, kKept));
  if (n > kKept) out.push_back({});
  return out;
}

std::string describe(const std::vector<LateFork>& late) {
  std::string out;
  for (const LateFork& l : late) {
    out += "a fork handler was registered during " + l.during +
           "; a child forked at that moment " + l.child_end + "\n";
  }
  return out;
}

void expect_no_late_fork_handlers(std::span<const FirstUse> uses, int (*probe)()) {
  // A child that hangs for good is ended well within the test's own time.
  constexpr std::chrono::seconds kBound{10};
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::vector<LateFork> late = late_fork_handlers(uses, probe, kBound);
        std::fputs(describe(late).c_str(), stderr);
        std::_Exit(late.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace velqor::testing

// Every registration of this program's modules comes here and is kept, in order: one made while a
// watch runs forks a child first, then the registration goes on as the C library's own
// pthread_atfork makes it.
extern "C" int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  namespace t = velqor::testing;
  const bool ours = t::in_this_program(reinterpret_cast<const void*>(prepare ? prepare : child));
  if (ours) {
    const std::size_t i = t::g_registrations.fetch_add(1);
    if (i < t::kKept) t::g_registered[i] = {prepare, parent, child};
  }
  if (t::Watch* w = t::g_watch.load(); w != nullptr && w->process == ::getpid() && ours) {
    t::fork_beside(*w);
  }
  return __register_atfork(prepare, parent, child, __dso_handle);
}
