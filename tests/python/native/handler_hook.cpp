// velqor_handler_hook: a test-only extension module, never shipped. Its one function,
// run_as_stream_handler(fn), calls fn() as the library calls a user handler, inside the velqor
// module's own handler scope, so that the tests can check the delivery-handler guard from any
// Python code. It reaches the imported velqor module through the one C entry that module
// exports for this, so the module under test is the one that ships.
#include <Python.h>
#include <dlfcn.h>

namespace {

using RunAsHandler = PyObject* (*)(PyObject*);
RunAsHandler g_run = nullptr;

PyObject* run_as_stream_handler(PyObject*, PyObject* fn) { return g_run(fn); }

// The entry, looked up in the velqor extension that this process has already loaded.
int find_entry(PyObject*) {
  PyObject* velqor = PyImport_ImportModule("velqor");
  if (velqor == nullptr) return -1;
  PyObject* file = PyObject_GetAttrString(velqor, "__file__");
  Py_DECREF(velqor);
  if (file == nullptr) return -1;
  const char* path = PyUnicode_AsUTF8AndSize(file, nullptr);
  void* lib = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  if (lib != nullptr) {
    g_run = reinterpret_cast<RunAsHandler>(dlsym(lib, "velqor_testing_run_as_stream_handler"));
    dlclose(lib);  // drops only the reference taken here; the interpreter keeps velqor loaded
  }
  if (g_run == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_ImportError, "no velqor_testing_run_as_stream_handler in %s", path);
  }
  Py_DECREF(file);
  return g_run != nullptr ? 0 : -1;
}

PyMethodDef g_methods[] = {
    {"run_as_stream_handler", &run_as_stream_handler, METH_O,
     "Call fn() as velqor calls a user handler and return its result."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&find_entry)},
                              {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT,
                        "velqor_handler_hook",
                        "Test-only access to velqor's user-handler scope.",
                        0,
                        g_methods,
                        g_slots,
                        nullptr,
                        nullptr,
                        nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_velqor_handler_hook() { return PyModuleDef_Init(&g_module); }
