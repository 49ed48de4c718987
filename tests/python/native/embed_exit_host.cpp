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

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_main_returned;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void finalize() {
  std::fprintf(stderr, "host: exit handlers before the teardown took %lld ms\n",
               ms_since(g_main_returned));
  const auto start = Clock::now();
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
  g_main_returned = Clock::now();
  return 0;
}
