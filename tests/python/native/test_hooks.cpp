// velqor_test_hooks: a test-only extension module, never shipped. It reaches the imported velqor
// module through the C entries that module exports for the tests, so the module under test is
// the one that ships:
//   run_as_stream_handler(fn)  calls fn() as the library calls a user handler, inside the velqor
//                              module's own handler scope, so that the tests can check the
//                              delivery-handler guard from any Python code;
//   arm_fault(name)            makes the next pass of one of the library's fault points fail
//                              (a dispatcher thread that cannot start, say); ValueError for a
//                              name the library does not know;
//   hold(name)                 makes one of the library's hold points keep the next thread that
//                              passes it there; ValueError for a name the library does not know;
//   wait_held(name, timeout)   whether a thread is held there, waiting up to `timeout` seconds
//                              (with the interpreter lock released) for one to arrive;
//   let_go(name)               lets the thread held there go on (or disarms the point if none
//                              came): whether one was held;
//   thread_churn(on)           starts (True) or stops and joins (False) two threads that start
//                              and end library threads, each taking the interpreter lock once,
//                              as fast as threads can start; RuntimeError when that fails;
//   on_library_thread()        whether the calling thread is one the library started as a
//                              library thread (one that holds its end record for its owner);
//   counter(name)              the value of one of the library's counters (0 for one never
//                              counted);
//   signal_checks()            how many signal checks the calling thread's waits have made;
//   unwind_through_a_cleanup() has velqor throw a C++ exception through a cleanup of one of its
//                              frames and catch it: whether the cleanup ran (a watch of the
//                              extension's unwind steps sees two, tests/python/native/
//                              unwind_watch_shim.cpp);
//   exit_thread(*args)         end the calling thread, holding the interpreter lock, as a native
//                              extension of the program may: by pthread_exit, an unwind of the
//                              thread's frames (any arguments are ignored, so that it serves as a
//                              handler, a callback or a progress callable);
//   exit_wait_count()          how many threads the interpreter's exit would wait for now (those
//                              running Python code the library called, or on their way into the
//                              interpreter's lock);
//   keep_the_lock_until_it_waits(tid, timeout)
//                              keeps the interpreter lock, never giving it up, until the thread of
//                              that native id sleeps in a futex wait (the one wait of a thread
//                              asking for the lock held here, once it has left every other wait
//                              it was in), or the timeout passes: whether it did;
//   on_a_thread_of_its_own(fn, *args)
//                              calls fn(*args) on a thread that this module starts, a thread of
//                              the program's that Python did not start, which takes the lock
//                              through PyGILState_Ensure and gives it back in a destructor of its
//                              own frame, beside a cancellation cleanup handler; waits for it
//                              with the lock released and returns (how fn ended: "returned",
//                              "raised" or "unwound", whether that destructor ran, whether the
//                              cleanup handler ran). A thread that ended without giving the lock
//                              back ends the process with status 70 and a line on stderr: the
//                              lock could never be taken again.
#include <Python.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

using RunAsHandler = PyObject* (*)(PyObject*);
using ArmFault = int (*)(const char*);
using ThreadChurn = int (*)(int);
using WaitHeld = int (*)(const char*, int);
using OnLibraryThread = int (*)();
using Counter = unsigned long long (*)(const char*);
using SignalChecks = unsigned long long (*)();
using UnwindThroughACleanup = int (*)();
using ExitWaitCount = int (*)();
RunAsHandler g_run = nullptr;
ArmFault g_arm = nullptr;
ArmFault g_hold = nullptr;
WaitHeld g_wait_held = nullptr;
ArmFault g_let_go = nullptr;
ThreadChurn g_churn = nullptr;
OnLibraryThread g_on_library_thread = nullptr;
Counter g_counter = nullptr;
SignalChecks g_signal_checks = nullptr;
UnwindThroughACleanup g_unwind_through_a_cleanup = nullptr;
ExitWaitCount g_exit_wait_count = nullptr;

PyObject* run_as_stream_handler(PyObject*, PyObject* fn) { return g_run(fn); }

PyObject* unknown_point(PyObject* name) {
  PyErr_Format(PyExc_ValueError, "velqor has no fault point %R", name);
  return nullptr;
}

PyObject* arm_fault(PyObject*, PyObject* name) {
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return nullptr;
  if (g_arm(text) != 0) return unknown_point(name);
  Py_RETURN_NONE;
}

PyObject* hold(PyObject*, PyObject* name) {
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return nullptr;
  if (g_hold(text) != 0) return unknown_point(name);
  Py_RETURN_NONE;
}

PyObject* wait_held(PyObject*, PyObject* args) {
  PyObject* name = nullptr;
  double timeout = 0;
  if (!PyArg_ParseTuple(args, "Ud", &name, &timeout)) return nullptr;
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  const int held = g_wait_held(text, static_cast<int>(timeout * 1000));
  PyEval_RestoreThread(saved);
  if (held < 0) return unknown_point(name);
  return PyBool_FromLong(held);
}

PyObject* let_go(PyObject*, PyObject* name) {
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return nullptr;
  const int went = g_let_go(text);
  if (went < 0) return unknown_point(name);
  return PyBool_FromLong(went);
}

PyObject* thread_churn(PyObject*, PyObject* on) {
  const int truth = PyObject_IsTrue(on);
  if (truth < 0) return nullptr;
  if (g_churn(truth) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "velqor's thread churn could not start");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* on_library_thread(PyObject*, PyObject*) { return PyBool_FromLong(g_on_library_thread()); }

PyObject* counter(PyObject*, PyObject* name) {
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(g_counter(text));
}

PyObject* signal_checks(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(g_signal_checks());
}

PyObject* unwind_through_a_cleanup(PyObject*, PyObject*) {
  return PyBool_FromLong(g_unwind_through_a_cleanup());
}

PyObject* exit_wait_count(PyObject*, PyObject*) { return PyLong_FromLong(g_exit_wait_count()); }

PyObject* keep_the_lock_until_it_waits(PyObject*, PyObject* args) {
  long tid = 0;
  double timeout = 0;
  if (!PyArg_ParseTuple(args, "ld", &tid, &timeout)) return nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
  char futex[16];
  const int futex_len = std::snprintf(futex, sizeof futex, "%ld ", static_cast<long>(SYS_futex));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const double until = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 + timeout;
  for (;;) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Py_RETURN_FALSE;  // the thread is gone
    char line[64] = {};
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n >= futex_len && std::strncmp(line, futex, static_cast<std::size_t>(futex_len)) == 0) {
      Py_RETURN_TRUE;
    }
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 >= until) Py_RETURN_FALSE;
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
}

PyObject* exit_thread(PyObject*, PyObject*) { pthread_exit(nullptr); }

// One call of on_a_thread_of_its_own, and what its thread saw.
struct OwnRun {
  PyObject* fn;
  PyObject* args;
  bool returned = false;
  bool raised = false;
  bool destructor_ran = false;
  bool cleanup_ran = false;
  bool lock_given_back = false;
};

void own_cleanup(void* run) { static_cast<OwnRun*>(run)->cleanup_ran = true; }

void* own_thread(void* arg) {
  OwnRun& run = *static_cast<OwnRun*>(arg);
  // A frame of the program's own that holds the lock, as a host's RAII guard does.
  struct GivesTheLockBack {
    OwnRun& run;
    PyGILState_STATE state;
    ~GivesTheLockBack() {
      run.destructor_ran = true;
      PyGILState_Release(state);
      run.lock_given_back = true;
    }
  } const held{run, PyGILState_Ensure()};
  pthread_cleanup_push(&own_cleanup, &run);
  PyObject* result = PyObject_CallObject(run.fn, run.args);
  if (result != nullptr) {
    run.returned = true;
    Py_DECREF(result);
  } else {
    run.raised = true;
    PyErr_Print();
  }
  pthread_cleanup_pop(0);
  return nullptr;
}

PyObject* on_a_thread_of_its_own(PyObject*, PyObject* args) {
  if (PyTuple_Size(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "on_a_thread_of_its_own(fn, *args)");
    return nullptr;
  }
  PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_Size(args));
  if (rest == nullptr) return nullptr;
  OwnRun run{PyTuple_GetItem(args, 0), rest};
  pthread_t thread{};
  int started = 0;
  Py_BEGIN_ALLOW_THREADS
  started = pthread_create(&thread, nullptr, &own_thread, &run);
  if (started == 0) (void)pthread_join(thread, nullptr);
  if (started == 0 && !run.lock_given_back) {
    std::fputs("on_a_thread_of_its_own: the thread ended holding the interpreter's lock\n",
               stderr);
    std::fflush(stderr);
    ::_exit(70);
  }
  Py_END_ALLOW_THREADS
  Py_DECREF(rest);
  if (started != 0) {
    errno = started;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  const char* how = run.returned ? "returned" : run.raised ? "raised" : "unwound";
  return Py_BuildValue("(sOO)", how, run.destructor_ran ? Py_True : Py_False,
                       run.cleanup_ran ? Py_True : Py_False);
}

// The entries, looked up in the velqor extension that this process has already loaded.
int find_entries(PyObject*) {
  PyObject* velqor = PyImport_ImportModule("velqor");
  if (velqor == nullptr) return -1;
  PyObject* file = PyObject_GetAttrString(velqor, "__file__");
  Py_DECREF(velqor);
  if (file == nullptr) return -1;
  const char* path = PyUnicode_AsUTF8AndSize(file, nullptr);
  void* lib = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  if (lib != nullptr) {
    g_run = reinterpret_cast<RunAsHandler>(dlsym(lib, "velqor_testing_run_as_stream_handler"));
    g_arm = reinterpret_cast<ArmFault>(dlsym(lib, "velqor_testing_arm_fault"));
    g_hold = reinterpret_cast<ArmFault>(dlsym(lib, "velqor_testing_arm_hold"));
    g_wait_held = reinterpret_cast<WaitHeld>(dlsym(lib, "velqor_testing_wait_held"));
    g_let_go = reinterpret_cast<ArmFault>(dlsym(lib, "velqor_testing_let_go"));
    g_churn = reinterpret_cast<ThreadChurn>(dlsym(lib, "velqor_testing_thread_churn"));
    g_on_library_thread =
        reinterpret_cast<OnLibraryThread>(dlsym(lib, "velqor_testing_on_library_thread"));
    g_counter = reinterpret_cast<Counter>(dlsym(lib, "velqor_testing_counter"));
    g_signal_checks = reinterpret_cast<SignalChecks>(dlsym(lib, "velqor_testing_signal_checks"));
    g_unwind_through_a_cleanup = reinterpret_cast<UnwindThroughACleanup>(
        dlsym(lib, "velqor_testing_unwind_through_a_cleanup"));
    g_exit_wait_count =
        reinterpret_cast<ExitWaitCount>(dlsym(lib, "velqor_testing_exit_wait_count"));
    dlclose(lib);  // drops only the reference taken here; the interpreter keeps velqor loaded
  }
  const bool found = g_run != nullptr && g_arm != nullptr && g_hold != nullptr &&
                     g_wait_held != nullptr && g_let_go != nullptr && g_churn != nullptr &&
                     g_on_library_thread != nullptr && g_counter != nullptr &&
                     g_signal_checks != nullptr && g_unwind_through_a_cleanup != nullptr &&
                     g_exit_wait_count != nullptr;
  if (!found && !PyErr_Occurred()) {
    PyErr_Format(PyExc_ImportError, "no velqor testing entries in %s", path);
  }
  Py_DECREF(file);
  return found ? 0 : -1;
}

PyMethodDef g_methods[] = {
    {"run_as_stream_handler", &run_as_stream_handler, METH_O,
     "Call fn() as velqor calls a user handler and return its result."},
    {"arm_fault", &arm_fault, METH_O, "Make the next pass of velqor's fault point `name` fail."},
    {"hold", &hold, METH_O, "Hold the next thread that passes velqor's hold point `name`."},
    {"wait_held", &wait_held, METH_VARARGS,
     "Whether a thread is held at `name`, waiting up to `timeout` seconds for one."},
    {"let_go", &let_go, METH_O, "Let the thread held at `name` go on; whether one was held."},
    {"thread_churn", &thread_churn, METH_O,
     "Start (True) or stop (False) churning velqor's library threads."},
    {"on_library_thread", &on_library_thread, METH_NOARGS,
     "Whether the calling thread is one of velqor's library threads."},
    {"counter", &counter, METH_O, "The value of velqor's counter `name` (0 if never counted)."},
    {"signal_checks", &signal_checks, METH_NOARGS,
     "How many signal checks the calling thread's velqor waits have made."},
    {"unwind_through_a_cleanup", &unwind_through_a_cleanup, METH_NOARGS,
     "Have velqor throw an exception through a cleanup of its own and catch it; whether it ran."},
    {"exit_wait_count", &exit_wait_count, METH_NOARGS,
     "How many threads the interpreter's exit would wait for now."},
    {"exit_thread", &exit_thread, METH_VARARGS,
     "End the calling thread by pthread_exit, with the interpreter lock held."},
    {"keep_the_lock_until_it_waits", &keep_the_lock_until_it_waits, METH_VARARGS,
     "Keep the interpreter lock until the thread `tid` sleeps in a futex wait; whether it did."},
    {"on_a_thread_of_its_own", &on_a_thread_of_its_own, METH_VARARGS,
     "Call fn(*args) on a native thread of the program's; how it ended and what it unwound."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&find_entries)}, {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "velqor_test_hooks",
                        "Test-only access to velqor's handler scope, fault points and threads.",
                        0,
                        g_methods,
                        g_slots,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_velqor_test_hooks() { return PyModuleDef_Init(&g_module); }
