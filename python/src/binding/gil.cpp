#include "binding/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/ref.hpp"

namespace velqor::py {
namespace gil {
namespace {

// Lock holdings known to the library on this thread: entries, acquisitions, minus releases.
thread_local int t_depth = 0;
// Acquire scopes open on this thread (the exit hook does not wait for its own thread).
thread_local int t_sections = 0;
// Set while this thread drains the queue, so a release routine run by the drain does not drain.
thread_local bool t_draining = false;

std::atomic<bool> g_alive{true};
// The thread that ran the exit hook goes on finalising the interpreter and may still take the
// lock, until the interpreter is gone (g_finalized, set by the last hook of Py_FinalizeEx).
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<bool> g_finalized{false};
// Threads inside an Acquire scope, or on their way back into the lock after a Release. Raised
// before the alive flag is read, so the exit hook either sees the thread or the thread sees the
// flag cleared.
std::atomic<int> g_sections{0};

std::mutex g_queue_mutex;
std::vector<PyObject*> g_queue;  // guarded by g_queue_mutex
std::atomic<bool> g_queue_pending{false};

// May this thread take the lock? Checked after raising g_sections.
bool may_take_lock() {
  if (g_finalized.load(std::memory_order_seq_cst)) return false;
  return g_alive.load(std::memory_order_seq_cst) ||
         g_exit_thread.load(std::memory_order_seq_cst) == std::this_thread::get_id();
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::atomic<void (*)()> g_exit_action{nullptr};

// The hook registered with `atexit`.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  Entry entry;
  g_exit_thread.store(std::this_thread::get_id(), std::memory_order_seq_cst);
  g_alive.store(false, std::memory_order_seq_cst);
  const bool actions = g_exit_action.load(std::memory_order_acquire) != nullptr;
  if (actions || g_sections.load(std::memory_order_seq_cst) > t_sections) {
    const int depth = std::exchange(t_depth, 0);
    PyThreadState* state = PyEval_SaveThread();
    if (auto* action = g_exit_action.load(std::memory_order_acquire)) action();
    while (g_sections.load(std::memory_order_seq_cst) > t_sections) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
    t_depth = depth;
  }
  Py_RETURN_NONE;
}

void on_interpreter_finalized() { g_finalized.store(true, std::memory_order_seq_cst); }

PyMethodDef g_exit_hook_def = {"_velqor_interpreter_exit", on_interpreter_exit, METH_NOARGS,
                               nullptr};

// A fork while another thread holds the queue lock would leave it locked in the child; the
// threads counted in g_sections do not exist there.
void before_fork() { g_queue_mutex.lock(); }
void after_fork_parent() { g_queue_mutex.unlock(); }
void after_fork_child() {
  g_queue_mutex.unlock();
  g_sections.store(t_sections);
}

}  // namespace

bool held() noexcept { return t_depth > 0; }

void set_exit_action(void (*action)()) noexcept {
  g_exit_action.store(action, std::memory_order_release);
}

bool interpreter_alive() noexcept { return g_alive.load(std::memory_order_acquire); }

Entry::Entry() noexcept {
  if (t_depth++ == 0 && !t_draining && g_queue_pending.load(std::memory_order_acquire)) {
    drain_deferred();
  }
}

Entry::~Entry() { --t_depth; }

Acquire::Acquire() noexcept {
  g_sections.fetch_add(1, std::memory_order_seq_cst);
  if (!may_take_lock()) {
    g_sections.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  ++t_sections;
  state_ = PyGILState_Ensure();
  taken_ = true;
  if (t_depth++ == 0 && !t_draining) drain_deferred();
}

Acquire::~Acquire() {
  if (!taken_) return;
  --t_depth;
  PyGILState_Release(state_);
  --t_sections;
  g_sections.fetch_sub(1, std::memory_order_seq_cst);
}

Release::Release() noexcept : saved_depth_(std::exchange(t_depth, 0)) {
  state_ = PyEval_SaveThread();
}

Release::~Release() {
  g_sections.fetch_add(1, std::memory_order_seq_cst);
  if (!may_take_lock()) {
    g_sections.fetch_sub(1, std::memory_order_seq_cst);
    park_forever();
  }
  PyEval_RestoreThread(state_);
  g_sections.fetch_sub(1, std::memory_order_seq_cst);
  t_depth = saved_depth_;
  if (!t_draining) drain_deferred();
}

void defer_decref(PyObject* o) noexcept {
  // After exit began nobody may release it; the process is ending anyway.
  if (!g_alive.load(std::memory_order_acquire)) return;
  try {
    std::lock_guard lock(g_queue_mutex);
    g_queue.push_back(o);
    g_queue_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: leaking one reference beats touching Python unlocked.
  }
}

void drain_deferred() noexcept {
  if (!g_queue_pending.load(std::memory_order_acquire)) return;
  t_draining = true;
  std::vector<PyObject*> batch;
  for (;;) {
    {
      std::lock_guard lock(g_queue_mutex);
      batch.swap(g_queue);
      g_queue_pending.store(false, std::memory_order_release);
    }
    if (batch.empty()) break;
    // A release routine run here may queue further references from other threads.
    for (PyObject* o : batch) Py_DECREF(o);
    batch.clear();
  }
  t_draining = false;
}

std::size_t deferred_count() noexcept {
  std::lock_guard lock(g_queue_mutex);
  return g_queue.size();
}

bool install_exit_hook() {
  static bool installed = false;
  if (installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  Ref ok = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!ok) return false;
  // A full table of C exit hooks only costs the guard against taking the lock from static
  // destructors after finalisation.
  Py_AtExit(on_interpreter_finalized);
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  installed = true;
  return true;
}

}  // namespace gil

namespace detail {

void release_ref(PyObject* o) noexcept {
  if (gil::held()) {
    Py_DECREF(o);
  } else {
    gil::defer_decref(o);
  }
}

}  // namespace detail
}  // namespace velqor::py
