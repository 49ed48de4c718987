#include "runtime/guards.hpp"

#include "binding/gil.hpp"
#include "binding/ref.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {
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

}  // namespace velqor::py

#if defined(VELQOR_TEST_HOOKS)
// Calls fn() as a user handler (inside a StreamHandlerScope, the interpreter lock held), so that
// the tests can check the guard from any Python code. Not on the module's Python surface: an
// exported C symbol, found with dlsym by the test-only module built beside the extension
// (tests/python/native).
extern "C" __attribute__((visibility("default"))) PyObject* velqor_testing_run_as_stream_handler(
    PyObject* fn) {
  velqor::py::gil::Entry entry;
  velqor::py::StreamHandlerScope scope;
  return PyObject_CallObject(fn, nullptr);
}
#endif
