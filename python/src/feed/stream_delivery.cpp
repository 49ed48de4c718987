#include "feed/stream_delivery.hpp"

#include "binding/gil.hpp"
#include "feed/stream_events.hpp"

namespace velqor::py {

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
  auto obj = event_to_py(event);
  if (!obj) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  Ref result =
      Ref::steal(PyObject_CallFunctionObjArgs(callable_.get(), obj->get(), nullptr));
  // Forked in the callback: the rest of the pass is the parent's.
  gil::end_thread_if_forked();
  if (result) return;
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  obj->reset();
  PyErr_WriteUnraisable(nullptr);
  if (count_ == FaultCount::OwnSession) {
    if (own_) own_->add_handler_fault();
  } else if (auto state = state_.lock()) {
    if (auto live = state->live_session()) live->add_handler_fault();
  }
}

}  // namespace velqor::py
