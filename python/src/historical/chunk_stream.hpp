// The two Python forms of a chunk stream. `stream` runs every handler call on the thread that
// called it, served by the blocking driver between its signal checks; `stream_async` returns a
// future of the running loop and runs the handler calls on the handler threads. Either way one
// call at a time, the next chunk read only after the handler returned, the handler given one
// positional `list` of row objects per chunk.
//
// What a run ends with, in this order: the exception the handler (or the conversion of a chunk)
// raised, else the call's own error (or the signal's exception), else None. A handler that
// returns a coroutine stops the stream with TypeError. A handler call still running when the
// call was dropped (cancelled, timed out) finishes on its own and whatever it raises is dropped.
#pragma once

#include <Python.h>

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

// `stream(handler)`: None, or Raised with the outcome's exception set. Refused on a thread that
// runs a handler (the delivery-thread guard). `progress`, when given, is reported between the
// handler's calls (runtime/progress.hpp); the callable's failure, which stopped the stream, wins
// over a handler's, as in the awaitable form.
PyResult<Ref> stream_blocking(client::ClientPtr client, endpoints::RequestBuilder request,
                              PyObject* handler, std::shared_ptr<ProgressReport> progress = {});

// `stream_async(handler)`: the future, or Raised (no running loop). `progress`: reported on the
// loop.
PyResult<Ref> stream_awaitable(client::ClientPtr client, endpoints::RequestBuilder request,
                               PyObject* handler, std::shared_ptr<ProgressReport> progress = {});

}  // namespace velqor::py
