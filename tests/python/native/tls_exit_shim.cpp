// velqor_tls_exit_shim: a test-only LD_PRELOAD library, never shipped. A program that sets the TLS
// library up before it imports velqor (`import ssl`, or `asyncio`) has that library's clean-up
// registered as an exit handler. The shim wraps that registration, so it knows when the clean-up
// runs, and holds chosen threads until the exit, so that a thread of the library that ends there
// meets the clean-up every time rather than once in a rare while on a busy machine.
//
//   VELQOR_TLS_EXIT_HOLD  thread names, comma-separated, as the threads give them to
//                         pthread_setname_np (at most 15 characters): each such thread is held
//                         where it names itself (at most kHoldBound) until it is released, by the
//                         clean-up's start or, when the program registered it, by the exit handler
//                         velqor_tls_exit_shim_release, which first waits, at most kReachBound,
//                         for such a thread to be held. The clean-up then waits, at most
//                         kReachBound, until every thread released has ended, and only then runs.
//   velqor_tls_exit_shim_release
//                         an exit handler for the program to register after it imported the
//                         module, so that it runs before the module's: it waits, at most
//                         kReachBound, until each thread it released has called into the TLS
//                         library, where the shim holds that call until the clean-up begins (at
//                         most kReachBound), so that the exit's other handlers find it inside.
//
// It reports on stderr, one line each, "tls-exit-shim: " followed by
//   "clean-up registered", "clean-up begins", "clean-up ended";
//   "holds NAME", "releases NAME";
//   "late FUNCTION on NAME": a thread other than the one that runs the clean-up was inside its
//   first (ERR_clear_error) or its last (OPENSSL_thread_stop) use of the TLS library once the
//   clean-up had begun;
//   "late end on NAME": such a thread ended once the clean-up had begun without having taken its
//   leave of the TLS library, whose own end-of-thread clean-up then runs for it.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/cpp/support/elf_symbols.hpp"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kHoldBound = 20;  // seconds
constexpr int kReachBound = 1;  // seconds
// In the path of the TLS library's object.
constexpr const char* kTlsLibrary = "/libcrypto.so";

void say(const char* what, const char* name = nullptr, const char* on = nullptr) {
  char line[160] = "tls-exit-shim: ";
  const auto add = [&line](const char* s) {
    std::strncat(line, s, sizeof line - std::strlen(line) - 2);
  };
  add(what);
  if (name != nullptr) {
    add(" ");
    add(name);
  }
  if (on != nullptr) {
    add(" on ");
    add(on);
  }
  std::strcat(line, "\n");
  (void)!::write(2, line, std::strlen(line));
}

bool held_name(const char* name) {
  const char* list = std::getenv("VELQOR_TLS_EXIT_HOLD");
  if (list == nullptr || name == nullptr) return false;
  const std::size_t n = std::strlen(name);
  for (const char* p = list;;) {
    const char* end = std::strchr(p, ',');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, name, n) == 0) return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
}

// What the releasers and the held threads share; the condition variable waits on the monotonic
// clock.
struct Meeting {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  bool open = false;         // the held threads may go; guarded by mutex
  bool held_inside = false;  // and are held again inside their calls; guarded by mutex
  std::atomic<bool> began{false};
  pthread_t cleanup_thread{};  // written before `began`
  int waiting = 0;             // held threads not yet released; guarded by mutex
  int released = 0;            // guarded by mutex
  int reached = 0;             // released threads that have called since; guarded by mutex
  int ended = 0;               // released threads that have ended; guarded by mutex

  Meeting() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }
};
Meeting g_meeting;

thread_local bool t_released = false;
thread_local bool t_held_inside = false;
thread_local bool t_reached = false;
// Called into the TLS library since its last OPENSSL_thread_stop.
thread_local bool t_registered = false;

bool on_cleanup_thread() {
  const Meeting& m = g_meeting;
  return m.began.load() && pthread_equal(m.cleanup_thread, pthread_self());
}

// Runs as a thread ends that was released or called into the TLS library (its value is set).
void on_thread_end(void*) {
  Meeting& m = g_meeting;
  if (t_registered && m.began.load() && !on_cleanup_thread()) {
    char name[16];
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) std::strcpy(name, "?");
    say("late end on", name);
  }
  if (t_released) {
    pthread_mutex_lock(&m.mutex);
    ++m.ended;
    pthread_cond_broadcast(&m.cond);
    pthread_mutex_unlock(&m.mutex);
  }
}

struct EndKey {
  pthread_key_t key{};
  EndKey() { pthread_key_create(&key, &on_thread_end); }
  void watch() const {
    if (pthread_getspecific(key) == nullptr) pthread_setspecific(key, &key);
  }
};
EndKey g_end;

timespec seconds_from_now(int seconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

// Waits with the mutex held until `done()` or the time is up.
template <class Done>
void wait_until(Meeting& m, const timespec& until, Done done) {
  while (!done() && pthread_cond_timedwait(&m.cond, &m.mutex, &until) != ETIMEDOUT) {
  }
}

void hold(const char* name) {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.open) {
    say("holds", name);
    ++m.waiting;
    wait_until(m, seconds_from_now(kHoldBound), [&m] { return m.open; });
    --m.waiting;
    if (m.open) {
      ++m.released;
      t_released = true;
      t_held_inside = m.held_inside;
      g_end.watch();
      say("releases", name);
    }
    pthread_cond_broadcast(&m.cond);
  }
  pthread_mutex_unlock(&m.mutex);
}

// Opens the way for the held threads, if nobody did yet, and waits until every thread released
// has called into the TLS library (`held_inside`, where that call is held) or has ended. A thread
// started by the interpreter's teardown may not have come to its name yet: it is waited for.
void release(bool held_inside) {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.open) {
    wait_until(m, seconds_from_now(kReachBound), [&m] { return m.waiting > 0; });
    m.open = true;
    m.held_inside = held_inside;
    pthread_cond_broadcast(&m.cond);
  }
  wait_until(m, seconds_from_now(kReachBound), [&m, held_inside] {
    return m.waiting == 0 && (held_inside ? m.reached : m.ended) >= m.released;
  });
  pthread_mutex_unlock(&m.mutex);
}

// Around a call into the TLS library: reports it when the clean-up had begun at its start or at
// its end, on any thread but the clean-up's. A released thread's first call counts it as having
// reached the library; released by the program's exit handler, that call waits there until the
// clean-up begins.
class Watched {
 public:
  explicit Watched(const char* function) : function_(function) {
    t_registered = true;
    g_end.watch();
    check();
    if (!t_released || t_reached) return;
    t_reached = true;
    Meeting& m = g_meeting;
    pthread_mutex_lock(&m.mutex);
    ++m.reached;
    pthread_cond_broadcast(&m.cond);
    if (t_held_inside) {
      wait_until(m, seconds_from_now(kReachBound), [&m] { return m.began.load(); });
    }
    pthread_mutex_unlock(&m.mutex);
    if (!reported_) check();
  }
  ~Watched() {
    if (!reported_) check();
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  void check() {
    if (!g_meeting.began.load() || on_cleanup_thread()) return;
    char name[16];
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) std::strcpy(name, "?");
    say("late", function_, name);
    reported_ = true;
  }

  const char* function_;
  bool reported_ = false;
};

// The TLS library's own definition of `name` (the shim's lies before it in the search order, and
// the library may be loaded in a local scope, out of RTLD_NEXT's reach).
template <class Fn>
Fn real_tls(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load();
  if (fn != nullptr) return fn;
  const char* path = velqor::testing::loaded_object(kTlsLibrary).path;
  void* lib = path != nullptr ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
  fn = lib != nullptr ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
  if (lib != nullptr) dlclose(lib);  // drops only this reference
  if (fn == nullptr) {
    say("cannot find", name);
    std::abort();
  }
  slot.store(fn);
  return fn;
}

template <class Fn>
Fn real_next(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load();
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) std::abort();
    slot.store(fn);
  }
  return fn;
}

using AtExit = int (*)(void (*)(void*), void*, void*);
std::atomic<AtExit> g_cxa_atexit{nullptr};
using SetName = int (*)(pthread_t, const char*);
std::atomic<SetName> g_setname{nullptr};
using Void = void (*)();
std::atomic<Void> g_thread_stop{nullptr};
std::atomic<Void> g_clear_error{nullptr};

std::atomic<bool> g_wrapped{false};
void (*g_cleanup)(void*) = nullptr;
void* g_cleanup_arg = nullptr;

bool in_tls_library(void (*fn)(void*)) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(fn), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, kTlsLibrary) != nullptr;
}

void run_cleanup(void*) {
  Meeting& m = g_meeting;
  say("clean-up begins");
  pthread_mutex_lock(&m.mutex);
  m.cleanup_thread = pthread_self();
  m.began.store(true);
  pthread_cond_broadcast(&m.cond);
  pthread_mutex_unlock(&m.mutex);
  release(false);
  g_cleanup(g_cleanup_arg);
  say("clean-up ended");
}

}  // namespace

SHIM_EXPORT void velqor_tls_exit_shim_release(void*) { release(true); }

SHIM_EXPORT int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  const AtExit real = real_next(g_cxa_atexit, "__cxa_atexit");
  if (!g_wrapped.load() && in_tls_library(fn) && !g_wrapped.exchange(true)) {
    g_cleanup = fn;
    g_cleanup_arg = arg;
    say("clean-up registered");
    return real(&run_cleanup, nullptr, dso);
  }
  return real(fn, arg, dso);
}

SHIM_EXPORT int pthread_setname_np(pthread_t thread, const char* name) {
  const int rc = real_next(g_setname, "pthread_setname_np")(thread, name);
  if (pthread_equal(thread, pthread_self()) && held_name(name)) hold(name);
  return rc;
}

SHIM_EXPORT void OPENSSL_thread_stop() {
  {
    const Watched watched("OPENSSL_thread_stop");
    real_tls(g_thread_stop, "OPENSSL_thread_stop")();
  }
  t_registered = false;
}

SHIM_EXPORT void ERR_clear_error() {
  const Watched watched("ERR_clear_error");
  real_tls(g_clear_error, "ERR_clear_error")();
}
