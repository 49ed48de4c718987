// How a Python callback receives streamed events: the dispatcher thread takes the interpreter
// lock once per drain pass (also for an empty one) and, under it, turns each event into its
// Python object and calls the callback with it. A callback that raises is reported through
// sys.unraisablehook and counted in the client's panic_count; delivery goes on with the next
// event. Once the interpreter is exiting the sink takes the lock no more and ends its dispatcher.
//
// Where a raised callback is counted: a Client's stream view counts it in the client's live
// session, a StreamingClient in the session the dispatcher drains, so that a stopped session's
// dispatcher still finishing its events never adds to a newer session's count.
#pragma once

#include <sys/types.h>

#include <memory>

#include "binding/ref.hpp"
#include "core/strelq/streaming_state.hpp"
#include "feed/event_callback.hpp"
#include "values/client_value.hpp"

namespace velqor::py {

enum class FaultCount : unsigned char { LiveSession, OwnSession };

class CallbackSink final : public strelq::DeliverySink {
 public:
  // `state`: whose live session counts raised callbacks with FaultCount::LiveSession; weak, so
  // the dispatcher never keeps a client alive.
  // `slot`: the view's, whose splice (when set) sees each event first; null for a
  // StreamingClient's.
  CallbackSink(Ref callable, std::weak_ptr<strelq::StreamingState> state, FaultCount count,
               std::shared_ptr<CallbackSlot> slot = nullptr)
      : call_(std::move(callable)), state_(std::move(state)), count_(count),
        slot_(std::move(slot)) {}

  void on_start(strelq::Session& session) override;
  strelq::DrainResult run_pass(const std::function<strelq::DrainResult()>& pass) override;
  void deliver(const strelq::StreamEvent& event) override;

 private:
  EventCallback call_;  // dispatcher thread only, with the lock
  std::weak_ptr<strelq::StreamingState> state_;
  FaultCount count_;
  void settle(PyResult<PyObject*> result);

  std::shared_ptr<CallbackSlot> slot_;
  strelq::Session* own_ = nullptr;  // the session this sink's dispatcher drains
  pid_t process_ = 0;               // the process the dispatcher started in
};

// The text of a callback's registration failure when the slot is already taken.
inline constexpr std::string_view kAlreadyStarted =
    "streaming already started -- call stop_streaming() before start_streaming() again";
inline constexpr std::string_view kNotCallable = "start_streaming callback must be callable";
inline constexpr std::string_view kNoCallback =
    "no callback registered -- call start_streaming(callback) before reconnect()";

}  // namespace velqor::py
