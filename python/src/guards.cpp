/*
 * Keeps a per-thread count of open stream-handler scopes and turns a nonzero count into a Python
 * exception. Code that runs a handler holds a `StreamHandlerScope`; a call that must not run there
 * asks `refuse_inside_handler` first.
 */
#include "guards.hpp"

#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "errors.hpp"

namespace velqor::py {
namespace {
// Thread-local, so a handler running on one thread causes no refusal on another.
thread_local std::uint32_t t_handler_depth = 0;
}  // namespace

StreamHandlerScope::StreamHandlerScope() noexcept { ++t_handler_depth; }

StreamHandlerScope::~StreamHandlerScope() {
  if (t_handler_depth > 0) --t_handler_depth;
}

std::uint32_t stream_handler_depth() noexcept { return t_handler_depth; }

PyStatus refuse_inside_handler() {
  if (t_handler_depth == 0) return {};
  return std::unexpected(
      raise(PendingException{ExcClass::QuorvinError, std::string(kHandlerDeadlockMessage), {}}));
}

namespace {

PyObject* run_as_stream_handler(PyObject*, PyObject* fn) {
  gil::Entry entry;
  StreamHandlerScope scope;
  return PyObject_CallObject(fn, nullptr);
}

// Static because the function object keeps a pointer to this definition.
PyMethodDef g_hook_def = {"_run_as_stream_handler",
                          reinterpret_cast<PyCFunction>(&run_as_stream_handler), METH_O, nullptr};

}  // namespace

PyStatus add_stream_handler_test_hook(PyObject* module) {
  Ref fn = Ref::steal(PyCFunction_New(&g_hook_def, nullptr));
  if (!fn || PyObject_SetAttrString(module, g_hook_def.ml_name, fn.get()) < 0) return raised();
  return {};
}

}  // namespace velqor::py
