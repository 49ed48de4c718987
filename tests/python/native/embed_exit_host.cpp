// A program that embeds the interpreter and finalizes it from an exit handler of its own, as a
// host application's global interpreter guard does. Its arguments are its steps, in order:
//   import:NAME  imports the module NAME (the TLS library is set up by "import:ssl");
//   finalize     registers the exit handler that finalizes the interpreter;
//   run:PATH     runs the Python file PATH (the program's own code, which imports velqor);
//   restart      finalizes the interpreter now and starts a new one, as a host that runs one
//                interpreter after another does ("host: restarted, status S").
// Then main returns, and the exit handlers run. The handler reports on stderr how long the exit
// handlers before it took, from main's return ("host: exit handlers before the teardown took N
// ms"; where the TLS library's clean-up comes first, its start is the exit's edge, where the feed
// sessions are stopped), and how long the finalization took: "host: finalized in N ms, status S".
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
