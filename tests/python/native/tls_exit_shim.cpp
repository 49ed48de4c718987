// velqor_tls_exit_shim: a test-only LD_PRELOAD library, never shipped. A program that sets the TLS
// library up before it imports velqor (`import ssl`, or `asyncio`) has that library's clean-up
// registered as an exit handler. The shim wraps that registration, so it knows when the clean-up
// runs, and holds chosen threads of the library until the exit, so that each meets the exit every
// time rather than once in a rare while on a busy machine. It reports each meeting, and a missed
// one: a case that does not find its meeting's line was not met, whatever else it finds.
//
//   VELQOR_TLS_EXIT_HOLD     thread names, comma-separated, as the threads give them to
//                            pthread_setname_np (at most 15 characters); one that ends in '*'
//                            stands for every name that starts with the rest.
//   VELQOR_TLS_EXIT_HOLD_IN  unset: each such thread that names itself is held there (at most
//                            kHoldBound) until the exit's last point (the clean-up's start or,
//                            without one, the end of the exit handlers), where it is let go; the
//                            exit waits there, at most kMeetBound, until it parks at the fence or
//                            calls into the TLS library. Or one of the calls watched below: the
//                            first such call that asio's TLS engine makes on such a thread once
//                            the program called velqor_tls_exit_shim_arm is held inside.
//   velqor_tls_exit_shim_release
//                            an exit handler for the program to register after it imported the
//                            module, so that it runs before the module's: lets the threads held
//                            where they named themselves go, each to be held inside its next call
//                            into the TLS library, and then waits as the next one does.
//   velqor_tls_exit_shim_wait_inside
//                            waits, at most kMeetBound, until every thread to be held inside a
//                            call is.
//
// A thread held inside a call stays there (at most kHoldBound) until another asks for a write
// lock that it holds for reading (the fence's close at the exit, which waits for the calls in
// flight) or the TLS library's teardown begins (its clean-up, or an unload of its configuration).
//
// It reports on stderr, one line each, "tls-exit-shim: " followed by
//   "clean-up registered", "clean-up begins", "clean-up ended", "unload begins";
//   "holds NAME", "releases NAME", "holds NAME in FUNCTION";
//   "close waits for NAME in FUNCTION": the meeting of a thread held inside a call;
//   "parks NAME": NAME parked for good at the fence, the meeting of a thread let go at the end;
//   "misses NAME": NAME was not met within kMeetBound (or, named by its pattern, never came);
//   "late FUNCTION on NAME": a thread other than the one that tears the TLS library down was
//   inside FUNCTION once the teardown had begun;
//   "late end on NAME": such a thread ended once the teardown had begun without having taken its
//   leave of the TLS library, whose own end-of-thread clean-up then runs for it.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "tests/cpp/support/elf_symbols.hpp"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

struct bio_st;

namespace {

constexpr int kHoldBound = 20;  // seconds
constexpr int kMeetBound = 15;  // seconds
// In the path of the TLS library's objects.
constexpr const char* kCryptoLibrary = "/libcrypto.so";
constexpr const char* kSslLibrary = "/libssl.so";
// The functions of asio's TLS engine (its const ones too) and of the fenced forms its calls go
// through (velqor::FencedTls<velqor::AsioTlsCalls, ...>), mangled.
constexpr std::string_view kEngineCode[] = {"_ZN4asio3ssl6detail6engine",
                                            "_ZNK4asio3ssl6detail6engine",
                                            "_ZN6velqor9FencedTlsINS_12AsioTlsCallsE"};

void say(std::initializer_list<const char*> words) {
  char line[200] = "tls-exit-shim:";
  for (const char* w : words) {
    std::strncat(line, " ", sizeof line - std::strlen(line) - 2);
    std::strncat(line, w, sizeof line - std::strlen(line) - 2);
  }
  std::strcat(line, "\n");
  (void)!::write(2, line, std::strlen(line));
}

struct Name {
  char text[16] = "?";
};

Name this_name() {
  Name n;
  if (pthread_getname_np(pthread_self(), n.text, sizeof n.text) != 0) std::strcpy(n.text, "?");
  return n;
}

bool matches(std::string_view entry, std::string_view name) {
  if (!entry.empty() && entry.back() == '*') {
    return name.starts_with(entry.substr(0, entry.size() - 1));
  }
  return entry == name;
}

bool held_name(const char* name) {
  const char* list = std::getenv("VELQOR_TLS_EXIT_HOLD");
  if (list == nullptr || name == nullptr) return false;
  for (std::string_view rest = list;;) {
    const std::size_t comma = rest.find(',');
    if (matches(rest.substr(0, comma), name)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

const char* hold_in() {
  const char* fn = std::getenv("VELQOR_TLS_EXIT_HOLD_IN");
  return fn != nullptr && *fn != '\0' ? fn : nullptr;
}

// The rwlocks this thread holds for reading, so that a write lock asked for one of them can be
// told from the others.
struct ReadLocks {
  static constexpr int kMax = 8;
  const void* held[kMax];
  int n;
  void add(const void* lock) {
    if (n < kMax) held[n++] = lock;
  }
  void remove(const void* lock) {
    for (int i = n - 1; i >= 0; --i) {
      if (held[i] == lock) {
        held[i] = held[--n];
        return;
      }
    }
  }
  bool has(const void* lock) const {
    for (int i = 0; i < n; ++i) {
      if (held[i] == lock) return true;
    }
    return false;
  }
};
thread_local ReadLocks t_reads;

// A thread whose meeting the exit awaits.
struct Party {
  Name name;
  bool inside = false;     // to be held inside a call, rather than let go at the end
  bool held = false;       // held inside its call
  bool met = false;        // its meeting happened
  ReadLocks reads{};       // what it holds for reading while held inside
  const char* function = nullptr;
  bool closing = false;    // a write lock was asked for one of `reads`
};

// What the releasers and the held threads share; the condition variable waits on the monotonic
// clock. Guarded by mutex unless atomic.
struct Meeting {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  bool open = false;             // the threads held at their names may go
  bool open_inside = false;      // and are held again inside their next calls
  int waiting = 0;               // held at their names now
  int ever_held = 0;
  static constexpr int kMaxParties = 8;
  Party parties[kMaxParties];
  int n_parties = 0;
  std::atomic<int> held_inside{0};  // parties held inside a call now
  std::atomic<bool> armed{false};   // velqor_tls_exit_shim_arm
  std::atomic<bool> caught{false};  // and the armed hold took its thread
  int armed_party = -1;
  std::atomic<bool> began{false};   // the teardown of the TLS library, or the exit handlers' end
  pthread_t teardown_thread{};      // written before `began`
  bool last_point_passed = false;

  Meeting() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }

  // With the mutex held.
  int add_party(const Name& name, bool inside) {
    if (n_parties == kMaxParties) std::abort();
    Party& p = parties[n_parties];
    p.name = name;
    p.inside = inside;
    return n_parties++;
  }
  void meet(int party) {
    if (party < 0 || parties[party].met) return;
    parties[party].met = true;
    pthread_cond_broadcast(&cond);
  }
};
Meeting g_meeting;

thread_local int t_party = -1;
thread_local bool t_to_hold_inside = false;  // let go to be held inside its next call
thread_local bool t_parked = false;
// Called into the TLS library since its last OPENSSL_thread_stop.
thread_local bool t_registered = false;

bool on_teardown_thread() {
  const Meeting& m = g_meeting;
  return m.began.load() && pthread_equal(m.teardown_thread, pthread_self());
}

// Runs as a thread ends that has a party or called into the TLS library (its value is set).
void on_thread_end(void*) {
  Meeting& m = g_meeting;
  if (t_registered && m.began.load() && !on_teardown_thread()) {
    say({"late end on", this_name().text});
  }
  if (t_party >= 0) {
    pthread_mutex_lock(&m.mutex);
    m.meet(t_party);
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

// Waits with the mutex held until `done()` or the time is up; whether `done()`.
template <class Done>
bool wait_until(Meeting& m, const timespec& until, Done done) {
  while (!done()) {
    if (pthread_cond_timedwait(&m.cond, &m.mutex, &until) == ETIMEDOUT) return done();
  }
  return true;
}

void hold_at_name(const char* name) {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.open) {
    say({"holds", name});
    ++m.waiting;
    ++m.ever_held;
    pthread_cond_broadcast(&m.cond);
    wait_until(m, seconds_from_now(kHoldBound), [&m] { return m.open; });
    --m.waiting;
    if (m.open) {
      t_party = m.add_party(this_name(), m.open_inside);
      t_to_hold_inside = m.open_inside;
      g_end.watch();
      say({"releases", name});
    }
    pthread_cond_broadcast(&m.cond);
  }
  pthread_mutex_unlock(&m.mutex);
}

// Lets the threads held at their names go, once; a thread started by the interpreter's teardown
// may not have come to its name yet: it is waited for. With the mutex held.
void open_names(Meeting& m, bool inside) {
  if (m.open) return;
  if (std::getenv("VELQOR_TLS_EXIT_HOLD") != nullptr && hold_in() == nullptr && m.ever_held == 0 &&
      !wait_until(m, seconds_from_now(kMeetBound), [&m] { return m.waiting > 0; })) {
    say({"misses", std::getenv("VELQOR_TLS_EXIT_HOLD")});
  }
  m.open = true;
  m.open_inside = inside;
  pthread_cond_broadcast(&m.cond);
  // Every held thread takes its party before it counts itself out.
  wait_until(m, seconds_from_now(kMeetBound), [&m] { return m.waiting == 0; });
}

// The exit's last point for the library's threads (the TLS library's clean-up begins, or the exit
// handlers end): from here on none may call into that library. Lets the threads held at their
// names go and waits until every party has met the exit.
void last_point() {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.began.load()) {
    m.teardown_thread = pthread_self();
    m.began.store(true);
  }
  pthread_cond_broadcast(&m.cond);
  if (!m.last_point_passed) {
    m.last_point_passed = true;
    open_names(m, false);
    wait_until(m, seconds_from_now(kMeetBound), [&m] {
      for (int i = 0; i < m.n_parties; ++i) {
        if (!m.parties[i].met) return false;
      }
      return true;
    });
    for (int i = 0; i < m.n_parties; ++i) {
      if (!m.parties[i].met) say({"misses", m.parties[i].name.text});
    }
  }
  pthread_mutex_unlock(&m.mutex);
}

bool in_object(const void* address, const char* part) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, part) != nullptr;
}

bool from_tls_library(const void* caller) {
  return in_object(caller, kCryptoLibrary) || in_object(caller, kSslLibrary);
}

// Whether the code at `caller` belongs to asio's TLS engine or to the fenced forms of its calls,
// read from the symbol table of the object it lies in.
bool from_engine(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  const velqor::testing::MappedFile file(info.dli_fname);
  const auto at = reinterpret_cast<std::uintptr_t>(caller) -
                  reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  bool found = false;
  velqor::testing::each_function_symbol(file, [&](const velqor::testing::FunctionSymbol& s) {
    if (at < s.value || at >= s.value + s.size) return false;
    for (std::string_view prefix : kEngineCode) found = found || s.name.starts_with(prefix);
    return true;
  });
  return found;
}

// Whether this call is the one to hold inside: the next call of a thread let go to be held so, or
// the armed hold's call.
bool claims_hold(const char* function, const void* caller) {
  Meeting& m = g_meeting;
  const bool armed = m.armed.load() && !m.caught.load();
  if ((!t_to_hold_inside && !armed) || from_tls_library(caller)) return false;
  if (t_to_hold_inside) {
    t_to_hold_inside = false;
    return true;
  }
  const char* wanted = hold_in();
  if (wanted == nullptr || std::strcmp(wanted, function) != 0 || !held_name(this_name().text) ||
      !from_engine(caller)) {
    return false;
  }
  return !m.caught.exchange(true);
}

// Holds this thread inside its call (see the top).
void hold_inside(const char* function) {
  Meeting& m = g_meeting;
  const Name name = this_name();
  pthread_mutex_lock(&m.mutex);
  if (t_party < 0) t_party = m.armed_party;
  Party& p = m.parties[t_party];
  p.name = name;
  p.reads = t_reads;
  p.function = function;
  p.held = true;
  m.held_inside.fetch_add(1);
  say({"holds", name.text, "in", function});
  pthread_cond_broadcast(&m.cond);
  const bool ended = wait_until(m, seconds_from_now(kHoldBound),
                                [&m, &p] { return p.closing || m.began.load(); });
  m.held_inside.fetch_sub(1);
  // Met either way: a close that waits for it, or a teardown that finds it inside (reported late).
  if (ended) m.meet(t_party);
  pthread_mutex_unlock(&m.mutex);
}

// Around a call into the TLS library: reports it when the teardown had begun at its start or at
// its end, on any thread but the teardown's. A party let go at the end meets the exit here.
class Watched {
 public:
  Watched(const char* function, const void* caller) : function_(function) {
    t_registered = true;
    g_end.watch();
    if (claims_hold(function, caller)) hold_inside(function);
    check();
    if (t_party >= 0 && !g_meeting.parties[t_party].inside) {
      Meeting& m = g_meeting;
      pthread_mutex_lock(&m.mutex);
      m.meet(t_party);
      pthread_mutex_unlock(&m.mutex);
    }
  }
  ~Watched() {
    if (!reported_) check();
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  void check() {
    if (reported_ || !g_meeting.began.load() || on_teardown_thread()) return;
    say({"late", function_, "on", this_name().text});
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
  const char* path = velqor::testing::loaded_object(kCryptoLibrary).path;
  void* lib = path != nullptr ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
  fn = lib != nullptr ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
  if (lib != nullptr) dlclose(lib);  // drops only this reference
  if (fn == nullptr) {
    say({"cannot find", name});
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

std::atomic<bool> g_wrapped{false};
void (*g_cleanup)(void*) = nullptr;
void* g_cleanup_arg = nullptr;

void run_cleanup(void*) {
  say({"clean-up begins"});
  last_point();
  g_cleanup(g_cleanup_arg);
  say({"clean-up ended"});
}

// Waits until every thread to be held inside a call is (or has met the exit otherwise). With the
// mutex held.
void wait_inside(Meeting& m) {
  const auto all_held = [&m] {
    for (int i = 0; i < m.n_parties; ++i) {
      if (m.parties[i].inside && !m.parties[i].held && !m.parties[i].met) return false;
    }
    return true;
  };
  if (wait_until(m, seconds_from_now(kMeetBound), all_held)) return;
  for (int i = 0; i < m.n_parties; ++i) {
    if (m.parties[i].inside && !m.parties[i].held) say({"misses", m.parties[i].name.text});
  }
}

// The last exit handler (registered at load, before any other of the program's): the last point
// when no clean-up came before it.
void at_exit_end(void*) { last_point(); }
[[maybe_unused]] const int g_exit_end =
    real_next(g_cxa_atexit, "__cxa_atexit")(&at_exit_end, nullptr, nullptr);

}  // namespace

SHIM_EXPORT void velqor_tls_exit_shim_arm() {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.armed.load()) {
    Name pattern;
    const char* list = std::getenv("VELQOR_TLS_EXIT_HOLD");
    std::strncpy(pattern.text, list != nullptr ? list : "?", sizeof pattern.text - 1);
    m.armed_party = m.add_party(pattern, true);
    m.armed.store(true);
  }
  pthread_mutex_unlock(&m.mutex);
}

SHIM_EXPORT void velqor_tls_exit_shim_wait_inside() {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  wait_inside(m);
  pthread_mutex_unlock(&m.mutex);
}

SHIM_EXPORT void velqor_tls_exit_shim_release(void*) {
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  open_names(m, true);
  wait_inside(m);
  pthread_mutex_unlock(&m.mutex);
}

SHIM_EXPORT int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  const AtExit real = real_next(g_cxa_atexit, "__cxa_atexit");
  if (!g_wrapped.load() && in_object(reinterpret_cast<void*>(fn), kCryptoLibrary) &&
      !g_wrapped.exchange(true)) {
    g_cleanup = fn;
    g_cleanup_arg = arg;
    say({"clean-up registered"});
    return real(&run_cleanup, nullptr, dso);
  }
  return real(fn, arg, dso);
}

SHIM_EXPORT int pthread_setname_np(pthread_t thread, const char* name) {
  using SetName = int (*)(pthread_t, const char*);
  static std::atomic<SetName> real{nullptr};
  const int rc = real_next(real, "pthread_setname_np")(thread, name);
  if (pthread_equal(thread, pthread_self()) && hold_in() == nullptr && held_name(name)) {
    hold_at_name(name);
  }
  return rc;
}

// A thread parks at the fence for good by pausing.
SHIM_EXPORT int pause() {
  using Pause = int (*)();
  static std::atomic<Pause> real{nullptr};
  if (!t_parked) {
    t_parked = true;
    say({"parks", this_name().text});
    if (t_party >= 0 && !g_meeting.parties[t_party].inside) {
      Meeting& m = g_meeting;
      pthread_mutex_lock(&m.mutex);
      m.meet(t_party);
      pthread_mutex_unlock(&m.mutex);
    }
  }
  return real_next(real, "pause")();
}

// The read locks each thread holds, and the write locks asked for one that a thread held inside
// its call holds.
#define SHIM_READ_LOCK(function, params, args)                 \
  SHIM_EXPORT int function params {                            \
    using Fn = int(*) params;                                  \
    static std::atomic<Fn> real{nullptr};                      \
    const int rc = real_next(real, #function) args;            \
    if (rc == 0) t_reads.add(lock);                            \
    return rc;                                                 \
  }

SHIM_READ_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
SHIM_READ_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * lock), (lock))
SHIM_READ_LOCK(pthread_rwlock_timedrdlock, (pthread_rwlock_t * lock, const timespec* until),
               (lock, until))

SHIM_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  using Fn = int (*)(pthread_rwlock_t*);
  static std::atomic<Fn> real{nullptr};
  t_reads.remove(lock);
  return real_next(real, "pthread_rwlock_unlock")(lock);
}

SHIM_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  using Fn = int (*)(pthread_rwlock_t*);
  static std::atomic<Fn> real{nullptr};
  Meeting& m = g_meeting;
  if (m.held_inside.load() > 0) {
    pthread_mutex_lock(&m.mutex);
    for (int i = 0; i < m.n_parties; ++i) {
      Party& p = m.parties[i];
      if (p.held && !p.closing && !p.met && p.reads.has(lock)) {
        p.closing = true;
        say({"close waits for", p.name.text, "in", p.function});
        pthread_cond_broadcast(&m.cond);
      }
    }
    pthread_mutex_unlock(&m.mutex);
  }
  return real_next(real, "pthread_rwlock_wrlock")(lock);
}

// The teardown's other start: asio's unload of the TLS library's configuration as its last user
// goes.
SHIM_EXPORT void CONF_modules_unload(int all) {
  using Fn = void (*)(int);
  static std::atomic<Fn> real{nullptr};
  Meeting& m = g_meeting;
  pthread_mutex_lock(&m.mutex);
  if (!m.began.load()) {
    say({"unload begins"});
    m.teardown_thread = pthread_self();
    m.began.store(true);
    pthread_cond_broadcast(&m.cond);
  }
  pthread_mutex_unlock(&m.mutex);
  real_tls(real, "CONF_modules_unload")(all);
}

// The calls watched: a library thread's first and last use of the TLS library, and the small
// calls asio's TLS engine makes around each record.
#define SHIM_WATCHED(Result, function, params, args)                           \
  SHIM_EXPORT Result function params {                                         \
    using Fn = Result(*) params;                                               \
    static std::atomic<Fn> real{nullptr};                                      \
    const Watched watched(#function, __builtin_return_address(0));             \
    return real_tls(real, #function) args;                                     \
  }

SHIM_WATCHED(void, ERR_clear_error, (), ())
SHIM_WATCHED(int, BIO_read, (bio_st * b, void* data, int len), (b, data, len))
SHIM_WATCHED(int, BIO_write, (bio_st * b, const void* data, int len), (b, data, len))
SHIM_WATCHED(long, BIO_ctrl, (bio_st * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
SHIM_WATCHED(std::size_t, BIO_ctrl_pending, (bio_st * b), (b))

SHIM_EXPORT void OPENSSL_thread_stop() {
  using Fn = void (*)();
  static std::atomic<Fn> real{nullptr};
  {
    const Watched watched("OPENSSL_thread_stop", __builtin_return_address(0));
    real_tls(real, "OPENSSL_thread_stop")();
  }
  t_registered = false;
}
