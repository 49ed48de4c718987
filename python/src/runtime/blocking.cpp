#include "runtime/blocking.hpp"

#include "core/async/foreign_caller.hpp"
#include "core/async/runtime.hpp"
#include "core/util/fault_points.hpp"
#include "services/logging_bridge.hpp"

namespace velqor::py::detail {
namespace {
thread_local bool t_waiting = false;
// The signal checks this thread's waits made, for the tests to set against a wait's length.
thread_local std::uint64_t t_signal_checks = 0;
}  // namespace

PyStatus enter_blocking() {
  if (auto s = refresh_log_levels_if_stale(); !s) return s;  // the call is about to log
  if (t_waiting) {
    return std::unexpected(raise_panic(
        "a blocking call was made on a thread that already waits in a blocking call further up "
        "its stack (from a signal handler?); the runtime does not block a thread twice"));
  }
  if (runtime::on_runtime_thread()) {
    return std::unexpected(raise_panic(
        "a blocking call was made on a thread of the asynchronous runtime, which must never "
        "wait for a call it may have to serve itself"));
  }
  return {};
}

bool already_waiting() noexcept { return t_waiting; }

BlockingMark::BlockingMark() noexcept { t_waiting = true; }
BlockingMark::~BlockingMark() { t_waiting = false; }

std::optional<async::AbnormalEnd> ensure_runtime(std::optional<std::size_t> workers) {
  if (auto s = runtime::ensure(workers); !s) return runtime::creation_failed(s.error());
  return std::nullopt;
}

Ref check_signals() {
  fault_points::hold(fault_points::Point::SignalCheck);
  Ref exc;
  if (!gil::may_check_signals()) return exc;
  gil::locked([&] {
    ++t_signal_checks;
    // The pending calls run too: an interrupt handed on to the main thread (by a log event
    // written elsewhere) is raised here, also one no pending call could take, and references
    // dropped elsewhere are released.
    if (refresh_log_levels_if_stale() && Py_MakePendingCalls() == 0 &&
        !raise_handed_on_interrupt()) {
      return;
    }
    exc = take_exception();
    if (!exc) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      exc = take_exception();
    }
  });
  return exc;
}

std::uint64_t signal_checks_made() noexcept { return t_signal_checks; }

Raised raise_abnormal(const async::AbnormalEnd& end) { return raise_abnormal_end(end, nullptr); }

Raised raise_no_runtime(const async::AbnormalEnd& end) {
  if (end.kind != async::AbnormalEnd::Kind::Panicked || !end.message) return raise_abnormal(end);
  return raise_panic(*end.message);
}

}  // namespace velqor::py::detail

#if defined(VELQOR_TEST_HOOKS)
// How many signal checks the calling thread's waits have made so far: a Ctrl-C test sets it
// against a wait's length, which tells a wait that checks every kSignalCheckPeriod from one that
// checks far less often on any machine. Not on the module's Python surface: an exported C symbol,
// found with dlsym by the test-only module built beside the extension (tests/python/native).
extern "C" __attribute__((visibility("default"))) unsigned long long
velqor_testing_signal_checks() {
  return velqor::py::detail::signal_checks_made();
}
#endif
