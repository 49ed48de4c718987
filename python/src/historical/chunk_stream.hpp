// The two Python forms of a chunk stream. `stream` runs every consumer step on the thread that
// called it, served by the blocking driver between its signal checks; `stream_async` returns a
// future of the running loop and runs them on the handler threads. Either way one step at a
// time, the next chunk read only after the step returned. A step is the consumer's: a handler
// given one positional `list` of row objects per chunk (`stream(handler)`), or a Parquet file
// written as the chunks arrive (`to_parquet(path)`).
//
// What a run ends with, in this order: the exception a step raised, else the call's own error
// (or the signal's exception), else the consumer's finish (None for a handler), published once
// the last progress report (when there is one) has been made without an exception. A handler that
// returns a coroutine stops the stream with TypeError. A step still running when the call was
// dropped (cancelled, timed out) finishes on its own and whatever it raises is dropped; the
// consumer is abandoned as the run fails.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "core/client/dravoq_calls.hpp"
#include "runtime/progress.hpp"

namespace velqor::py {

// How the RuntimeError of a handler call that never ran (no thread to run it on) begins.
inline constexpr std::string_view kHandlerTaskIncomplete = "stream handler task did not complete: ";

inline constexpr std::string_view kCoroutineHandlerMessage =
    "the stream handler returned a coroutine, which is never awaited: pass a regular function";

// The permit identities of the pulls whose handler runs on this thread now, innermost last;
// empty outside any handler. Calls that do not block (the `_async` forms) made inside a handler
// pass them on, so that waiting for a permit the pull itself holds fails with
// HandlerReentrancy instead of hanging.
std::vector<const void*> handler_held_permits();

// Looks up, at import, what the handlers' answers are checked against.
PyStatus prepare_chunk_streams();

// What a run does with its chunks.
class ChunkConsumer {
 public:
  virtual ~ChunkConsumer() = default;
  // With the interpreter lock, one chunk at a time: the exception that stops the stream (owned),
  // or empty to go on.
  virtual Ref consume(decode::AnyDecoded&& chunk, dravoq::ChunkOrigin&& origin) = 0;
  // With the lock, once the stream has ended well, on the thread that delivers the run's outcome:
  // the run's result, or Raised. `report`, for a blocking run that reports its progress, is to be
  // asked between the steps of a long finish (ReportingWait's report_if_due); the awaitable's
  // reports go on on its loop by themselves.
  virtual PyResult<Ref> finish(ProgressReport* report) {
    (void)report;
    return Ref::borrow(Py_None);
  }
  // With the lock, after a finish that succeeded and after the last progress report, when there
  // is one: what the consumer made takes its place (a file its name). Raised when it could not;
  // abandon() follows then. A report's failure before it abandons instead.
  virtual PyStatus publish() { return {}; }
  // Any thread, with or without the lock, also while a step still runs on another thread: the run
  // failed or was given up, and whatever the consumer made is given up with it.
  virtual void abandon() noexcept {}
  // Any thread: the awaitable was cancelled (its progress callable's failure does it too); a
  // finish under way stops.
  virtual void cancel() noexcept {}
};

// The consumer of `stream(handler)`: the handler called with a `list` of row objects per chunk.
std::shared_ptr<ChunkConsumer> handler_consumer(PyObject* handler);

// The blocking run: the consumer's result, or Raised with the outcome's exception set. Refused on
// a thread that runs a handler (the delivery-thread guard). `progress`, when given, is reported
// between the consumer's steps (runtime/progress.hpp); the callable's failure, which stopped the
// stream, wins over a step's, as in the awaitable form.
PyResult<Ref> stream_blocking(client::ClientPtr client, endpoints::RequestBuilder request,
                              std::shared_ptr<ChunkConsumer> consumer,
                              std::shared_ptr<ProgressReport> progress = {});

// The awaitable run: the future, or Raised (no running loop). `progress`: reported on the loop.
PyResult<Ref> stream_awaitable(client::ClientPtr client, endpoints::RequestBuilder request,
                               std::shared_ptr<ChunkConsumer> consumer,
                               std::shared_ptr<ProgressReport> progress = {});

}  // namespace velqor::py
