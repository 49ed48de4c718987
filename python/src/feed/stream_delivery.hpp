// How a Python callback receives streamed events: the dispatcher thread takes the interpreter
// lock once per drain pass (also for an empty one) and, under it, turns each event into its
// Python object and calls the callback with it. A callback that raises is reported through
// sys.unraisablehook and counted in the client's panic_count; delivery goes on with the next
// event. Once the interpreter is exiting the sink takes the lock no more and ends its dispatcher.
#pragma once

#include <memory>

#include "binding/ref.hpp"
#include "core/strelq/streaming_state.hpp"

namespace velqor::py {

class CallbackSink final : public strelq::DeliverySink {
 public:
  // `state`: where raised callbacks are counted (its live session); weak, so the dispatcher
  // never keeps a client alive.
  CallbackSink(Ref callable, std::weak_ptr<strelq::StreamingState> state)
      : callable_(std::move(callable)), state_(std::move(state)) {}

  strelq::DrainResult run_pass(const std::function<strelq::DrainResult()>& pass) override;
  void deliver(const strelq::StreamEvent& event) override;

 private:
  Ref callable_;  // released (or queued for release) with the sink, after the last delivery
  std::weak_ptr<strelq::StreamingState> state_;
};

// The text of a callback's registration failure when the slot is already taken.
inline constexpr std::string_view kAlreadyStarted =
    "streaming already started -- call stop_streaming() before start_streaming() again";
inline constexpr std::string_view kNotCallable = "start_streaming callback must be callable";
inline constexpr std::string_view kNoCallback =
    "no callback registered -- call start_streaming(callback) before reconnect()";

}  // namespace velqor::py
