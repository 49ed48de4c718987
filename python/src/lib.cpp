// Module entry: multi-phase initialisation with one exec slot that fills the module.
#include <Python.h>

namespace {

int velqor_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", VELQOR_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot velqor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velqor_exec)},
    {0, nullptr},
};

PyModuleDef velqor_module = {
    PyModuleDef_HEAD_INIT,
    "velqor",
    "Client library for the Quorvin market-data services.",
    0,
    nullptr,
    velqor_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_velqor(void) { return PyModuleDef_Init(&velqor_module); }
