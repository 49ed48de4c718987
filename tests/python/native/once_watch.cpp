// velqor_once_watch: a test-only LD_PRELOAD library, never shipped. It wraps pthread_once, through
// which std::call_once goes too, and writes one line to the file VELQOR_ONCE_WATCH_LOG for each
// once-control inside the shared object named by VELQOR_ONCE_WATCH_MODULE (a file name,
// "velqor.abi3.so") whose routine runs: "run OFFSET THREAD", the control's offset in that object
// (hexadecimal) and the name of the thread that ran it, "main" for the process's main thread.
// A run on another thread is one that a fork() may cut: the child's copy of the control then stays
// "in progress" for good, and the child's first use of it waits for ever.
//
// Loaded, it first writes "watching PID" when the process's own lookup of pthread_once finds this
// library's, so that a test can tell a watch that saw nothing from one that was not there (a
// preload that fails to load only warns).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using OnceFn = int (*)(pthread_once_t*, void (*)());

// Looked up at the first call, which may come before this library's initialisers have run.
std::atomic<OnceFn> g_real_once{nullptr};
OnceFn real_once() {
  OnceFn fn = g_real_once.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<OnceFn>(dlsym(RTLD_NEXT, "pthread_once"));
    if (fn == nullptr) std::abort();
    g_real_once.store(fn, std::memory_order_release);
  }
  return fn;
}

const char* g_module = nullptr;
int g_log = -1;

void write_line(const char* line, int n) {
  if (g_log >= 0 && n > 0) (void)!::write(g_log, line, static_cast<std::size_t>(n));
}

__attribute__((constructor)) void start_watching() {
  g_module = std::getenv("VELQOR_ONCE_WATCH_MODULE");
  const char* log = std::getenv("VELQOR_ONCE_WATCH_LOG");
  if (log == nullptr) return;
  g_log = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Whether the module's calls reach the wrapper: the first definition in the global scope, which
  // every later-loaded object binds to, must be this library's.
  Dl_info found{};
  Dl_info self{};
  void* first = dlsym(RTLD_DEFAULT, "pthread_once");
  if (first == nullptr || dladdr(first, &found) == 0 ||
      dladdr(reinterpret_cast<void*>(&start_watching), &self) == 0 ||
      found.dli_fbase != self.dli_fbase) {
    return;
  }
  char line[48];
  write_line(line, std::snprintf(line, sizeof line, "watching %d\n", static_cast<int>(::getpid())));
}

bool in_watched_module(const Dl_info& info) {
  if (g_module == nullptr || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : info.dli_fname, g_module) == 0;
}

void record(pthread_once_t* control) {
  if (g_log < 0) return;
  Dl_info info{};
  if (dladdr(control, &info) == 0 || !in_watched_module(info)) return;
  char name[16] = "main";
  if (::gettid() != ::getpid()) pthread_getname_np(pthread_self(), name, sizeof name);
  char line[64];
  write_line(line, std::snprintf(line, sizeof line, "run %zx %s\n",
                                 static_cast<std::size_t>(reinterpret_cast<char*>(control) -
                                                          static_cast<char*>(info.dli_fbase)),
                                 name));
}

// The routine and control of this thread's innermost pthread_once call: the routine the C library
// runs takes no argument, so the wrapper's own routine finds them here. Initial-exec: a preloaded
// library's thread-locals are in every thread's static block, and no lookup may allocate here.
__attribute__((tls_model("initial-exec"))) thread_local void (*t_routine)() = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local pthread_once_t* t_control = nullptr;

void run_recorded() {
  void (*routine)() = t_routine;
  pthread_once_t* control = t_control;
  record(control);
  routine();
}

}  // namespace

SHIM_EXPORT int pthread_once(pthread_once_t* control, void (*routine)()) {
  // Restored however the call ends (a routine may throw, as std::call_once's may), so that an
  // outer call whose routine made this one still finds its own.
  struct Restore {
    void (*routine)();
    pthread_once_t* control;
    ~Restore() {
      t_routine = routine;
      t_control = control;
    }
  } restore{t_routine, t_control};
  t_routine = routine;
  t_control = control;
  return real_once()(control, &run_recorded);
}
