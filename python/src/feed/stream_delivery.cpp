#include "feed/stream_delivery.hpp"

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "core/util/process.hpp"

namespace velqor::py {

void CallbackSink::on_start(strelq::Session& session) {
  own_ = &session;
  process_ = this_process();
}

strelq::DrainResult CallbackSink::run_pass(const std::function<strelq::DrainResult()>& pass) {
  // The interpreter is exiting (the lock refused): this dispatcher ends.
  strelq::DrainResult result{strelq::DrainStatus::Ended};
  gil::locked([&] { result = pass(); });
  return result;
}

void CallbackSink::deliver(const strelq::StreamEvent& event) {
  // Once the interpreter started to exit nothing more is delivered: the rest of the pass is
  // dropped and the exit waits for one callback at most.
  if (gil::exit_began()) return;
  if (slot_ && slot_->splice) {
    // The splice answers None (the event goes on to the callback) or the list of events the
    // callback gets now, in order (DESIGN.md "History to the live edge").
    Ref splice = slot_->splice.clone();
    call_.spliced(event, splice.get(), [this](PyResult<PyObject*> r) { settle(std::move(r)); });
    return;
  }
  settle(call_(event));
}

void CallbackSink::settle(PyResult<PyObject*> result) {
  if (!result) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  // Forked in the callback: the rest of the pass is the parent's.
  if (forked_since(process_)) gil::end_thread_if_forked();
  if (*result != nullptr) {
    // The pass holds the lock (run_pass): released here and now, without the checks of a Ref's
    // release (thread-local reads, a dozen nanoseconds an event).
    Py_DECREF(*result);
    return;
  }
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_WriteUnraisable(nullptr);
  } else {
    // A KeyboardInterrupt or SystemExit (anything that is not an Exception) is the program's,
    // not the callback's: the main thread raises it at its next chance, as a replay's caller
    // gets it from its call. Delivery goes on until the program stops the session.
    hand_on_interrupt();
  }
  if (count_ == FaultCount::OwnSession) {
    if (own_) own_->add_handler_fault();
  } else if (auto state = state_.lock()) {
    if (auto live = state->live_session()) live->add_handler_fault();
  }
}

}  // namespace velqor::py
