// A program that embeds the interpreter and finalizes it from an exit handler of its own, as a
// host application's global interpreter guard does. Its arguments are its steps, in order:
//   import:NAME  imports the module NAME (the TLS library is set up by "import:ssl");
//   finalize     registers the exit handler that finalizes the interpreter;
//   run:PATH     runs the Python file PATH (the program's own code, which imports velqor);
//   restart      finalizes the interpreter now and starts a new one, as a host that runs one
//                interpreter after another does ("host: restarted, status S");
//   worker:NAME  starts a thread of the host's own that imports the module NAME ("host: worker
//                imported NAME") and then waits for work, as a host's thread pool does; the
//                exit handler that ends and joins it ("host: worker joined") is registered
//                before the import, as that of a pool made at start-up is.
//   call:PATH    starts a thread of the host's own that runs the Python file PATH with the
//                interpreter's lock taken as a host's thread takes it ("host: caller's program
//                returned" once it has); the exit handler that joins it ("host: caller joined")
//                is registered first of all, before the interpreter starts, so that it runs
//                after every other one, the teardown's among them;
//   subinterpreter  makes a sub-interpreter and ends it, as a host that runs several does;
//   release      has main give the interpreter's lock up as it returns, as a host that keeps it
//                only while it runs Python code does (the teardown takes it back).
// Then main returns, and the exit handlers run. The handler reports on stderr how long the exit
// handlers before it took, from main's return ("host: exit handlers before the teardown took N
// ms"; where the TLS library's clean-up comes first, its start is the exit's edge, where the feed
// sessions are stopped), and how long the finalization took: "host: finalized in N ms, status S".
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_main_returned;

// The lock main gave up as it returned (the "release" step), for the teardown to take back.
bool g_release_at_return = false;
PyThreadState* g_released = nullptr;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void finalize() {
  std::fprintf(stderr, "host: exit handlers before the teardown took %lld ms\n",
               ms_since(g_main_returned));
  const auto start = Clock::now();
  if (g_released != nullptr) PyEval_RestoreThread(std::exchange(g_released, nullptr));
  const int status = Py_FinalizeEx();
  std::fprintf(stderr, "host: finalized in %lld ms, status %d\n", ms_since(start), status);
  std::fflush(stderr);
}

bool run_file(const char* path) {
  const std::string code = std::string("exec(open(") + "'" + path + "').read())";
  return PyRun_SimpleString(code.c_str()) == 0;
}

// The host's own thread, which it ends and joins at its exit.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  bool imported = false;  // guarded by mutex
  bool stop = false;      // guarded by mutex
  std::thread thread;
};
Worker* g_worker = nullptr;  // never freed: it is joined by an exit handler

void join_worker() {
  {
    std::lock_guard lock(g_worker->mutex);
    g_worker->stop = true;
  }
  g_worker->changed.notify_all();
  g_worker->thread.join();
  std::fprintf(stderr, "host: worker joined\n");
  std::fflush(stderr);
}

bool start_worker(const std::string& module) {
  g_worker = new Worker;
  // Before the worker's import: it runs after every exit handler the import registers.
  if (std::atexit(&join_worker) != 0) return false;
  // Given up for the worker's import, taken back once it is done.
  PyThreadState* main_state = PyEval_SaveThread();
  g_worker->thread = std::thread([module] {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool ok = PyRun_SimpleString(("import " + module).c_str()) == 0;
    PyGILState_Release(state);
    std::fprintf(stderr, "host: worker imported %s%s\n", module.c_str(), ok ? "" : ": failed");
    std::fflush(stderr);
    std::unique_lock lock(g_worker->mutex);
    g_worker->imported = true;
    g_worker->changed.notify_all();
    g_worker->changed.wait(lock, [] { return g_worker->stop; });
  });
  {
    std::unique_lock lock(g_worker->mutex);
    g_worker->changed.wait(lock, [] { return g_worker->imported; });
  }
  PyEval_RestoreThread(main_state);
  return true;
}

// The host's thread that runs a program of its own, and the exit handler that joins it.
std::thread* g_caller = nullptr;  // never freed: it is joined by an exit handler

void join_caller() {
  if (g_caller == nullptr) return;
  g_caller->join();
  std::fprintf(stderr, "host: caller joined\n");
  std::fflush(stderr);
}

void start_caller(const std::string& path) {
  g_caller = new std::thread([path] {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool ok = run_file(path.c_str());
    PyGILState_Release(state);
    std::fprintf(stderr, "host: caller's program %s\n", ok ? "returned" : "failed");
    std::fflush(stderr);
  });
}

// A sub-interpreter made and ended on main, which goes on in its own.
bool make_and_end_a_sub_interpreter() {
  PyThreadState* main_state = PyThreadState_Get();
  PyThreadState* sub = Py_NewInterpreter();
  if (sub == nullptr) return false;
  Py_EndInterpreter(sub);
  PyThreadState_Swap(main_state);
  return true;
}

void start_interpreter() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The interpreter the build was made for, with its packages: left to itself, an embedded one
  // takes the first `python3` on the PATH for its program.
  if (PyStatus s = PyConfig_SetBytesString(&config, &config.program_name, VELQOR_PYTHON);
      PyStatus_Exception(s)) {
    Py_ExitStatusException(s);
  }
  if (PyStatus s = Py_InitializeFromConfig(&config); PyStatus_Exception(s)) {
    Py_ExitStatusException(s);
  }
  PyConfig_Clear(&config);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "call:", 5) == 0) {
      if (std::atexit(&join_caller) != 0) return 1;
      break;
    }
  }
  start_interpreter();
  for (int i = 1; i < argc; ++i) {
    const char* step = argv[i];
    bool ok = true;
    if (std::strncmp(step, "import:", 7) == 0) {
      ok = PyRun_SimpleString((std::string("import ") + (step + 7)).c_str()) == 0;
    } else if (std::strcmp(step, "finalize") == 0) {
      ok = std::atexit(&finalize) == 0;
    } else if (std::strncmp(step, "run:", 4) == 0) {
      ok = run_file(step + 4);
    } else if (std::strncmp(step, "worker:", 7) == 0) {
      ok = start_worker(step + 7);
    } else if (std::strncmp(step, "call:", 5) == 0) {
      start_caller(step + 5);
    } else if (std::strcmp(step, "subinterpreter") == 0) {
      ok = make_and_end_a_sub_interpreter();
    } else if (std::strcmp(step, "release") == 0) {
      g_release_at_return = true;
    } else if (std::strcmp(step, "restart") == 0) {
      const int status = Py_FinalizeEx();
      std::fprintf(stderr, "host: restarted, status %d\n", status);
      std::fflush(stderr);
      start_interpreter();
    } else {
      std::fprintf(stderr, "host: unknown step %s\n", step);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "host: step %s failed\n", step);
      return 1;
    }
  }
  std::fprintf(stderr, "host: main returns\n");
  if (g_release_at_return) g_released = PyEval_SaveThread();
  g_main_returned = Clock::now();
  return 0;
}
