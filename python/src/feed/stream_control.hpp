// The feed controls, one implementation for both streaming surfaces: the stream view of a Client
// (and its `streaming(callback)` session) and StreamingClient. Start, stop, reconnect, the drain
// wait, the close of a `with` block and the subscription loop run here; every wait among them
// answers Ctrl-C (feed_wait.hpp). Where the two surfaces differ, the surface says how:
//
// | aspect                       | View                                   | Standalone            |
// |------------------------------|----------------------------------------|-----------------------|
// | a second start, live session | NetworkError "streaming already        | RuntimeError "...     |
// |                              | started" (from the core's start)       | already started ..."  |
// | a stop during a login (a     | waits for the login (the state's start | returns at once; the  |
// | start's or a reconnect's)    | lock), then stops the new session      | start is superseded   |
// | dispatcher cannot start      | NetworkError (the core's stream error) | RuntimeError          |
// | a raised callback counts in  | the client's live session              | the dispatcher's own  |
// | stop order                   | stop, then clear the slot if unchanged | clear, then stop      |
// | reconnect                    | the core's: works without a session,   | the core's; needs a   |
// |                              | keeps the slot when the start fails    | live session as its   |
// |                              |                                        | turn comes, and a     |
// |                              |                                        | failed start leaves   |
// |                              |                                        | no callback behind    |
// | subscribe without a session  | NetworkError (Disconnected)            | RuntimeError          |
// | bulk subscribe               | one release of the lock for the list   | one per element       |
//
// A `streaming(callback)` session on a Client refuses a live session the standalone way. On both,
// a reconnect that a stop made while it ran superseded raises RuntimeError naming the stop
// (StreamingState, "the control calls take effect in one order").
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "core/strelq/start_hooks.hpp"
#include "core/strelq/streaming_state.hpp"
#include "core/strelq/subscription.hpp"
#include "values/client_value.hpp"
#include "values/contract.hpp"

namespace velqor::py {

enum class FeedSurface : unsigned char { View, Standalone };

// How a start refuses a live session it did not make (one opened by batches()).
enum class LiveRefusal : unsigned char { StreamError, AlreadyStarted };

// Starts a session into the sink (StreamingState::start).
using FeedStart = std::function<Result<strelq::Started>(std::shared_ptr<strelq::DeliverySink> sink,
                                                        strelq::StartHooks hooks)>;
// The core's reconnect (StreamingState::reconnect): stops, starts a session into the sink,
// restores the subscriptions.
using FeedReconnect =
    std::function<Status(std::shared_ptr<strelq::DeliverySink> sink, strelq::StartHooks hooks)>;

// What the controls need of the object they serve.
struct Feed {
  FeedSurface surface;
  std::shared_ptr<strelq::StreamingState> state;
  std::shared_ptr<CallbackSlot> slot;
  FeedStart start;
  FeedReconnect reconnect;
};

// The feed of a Client's core client and callback slot.
Feed client_feed(std::shared_ptr<client::CoreClient> core, std::shared_ptr<CallbackSlot> slot);

// The feed of a StreamingClient object.
Feed standalone_feed(PyObject* streaming_client);

// In a forked child, the feed of a client made by the parent (StreamingState::inherited) refuses
// every start, reconnect, subscription and batch reader with the NetworkError of all calls of such
// a client ("... construct a new client"), touching nothing of it; a stop or a close returns at
// once, and the drain wait finds nothing to wait for.
PyStatus refuse_inherited(const strelq::StreamingState& state);

// Each returns None or raises.
PyObject* feed_start(const Feed& feed, PyObject* callable,
                     LiveRefusal refusal = LiveRefusal::StreamError);
PyObject* feed_stop(const Feed& feed);
PyObject* feed_reconnect(const Feed& feed);
PyObject* feed_await_drain(const Feed& feed, PyObject* timeout_ms);
// subscribe/unsubscribe and their bulk forms, after the arguments were converted.
PyObject* feed_apply(const Feed& feed, const std::vector<strelq::Subscription>& subs,
                     bool unsubscribe);

// The close of a `with` block (StreamingClient and the streaming session): the stop, with a
// dispatcher still busy in the callback not waited for, then up to 5000 ms for the callback in
// flight; true when it finished. Raised: Ctrl-C during the wait.
PyResult<bool> feed_stop_and_drain(const Feed& feed);
// The RuntimeWarning of a close of a `with` block whose drain timed out.
PyStatus warn_streaming_drain_timed_out();

// The wait of every close for the callback in flight.
inline constexpr auto kCloseDrain = std::chrono::milliseconds(5000);

// Stops the live session of `state` for a close, under the close's turn (begun before, ended once
// the close has dropped its callback): a dispatcher busy in the callback is not joined (the drain
// wait on its marker is the bounded wait). Answers Ctrl-C while it waits for a start that is
// still logging in.
PyStatus stop_for_close(const std::shared_ptr<strelq::StreamingState>& state,
                        const strelq::StreamingState::StopTurn& turn);

// The release of a StreamingClient, with the interpreter lock held: the callback is forgotten (a
// start still logging in is cut), then the live session is stopped on this thread with the lock
// released: its threads are joined here, and its dispatcher is waited for up to kCloseDrain,
// unless this thread is that dispatcher or the session's I/O thread. On the main thread Ctrl-C
// ends the wait, and the interrupt is raised right after the release. A dispatcher still in the
// callback once the wait ends is left to finish on its own (with the close's RuntimeWarning when
// the bound ran out). Once the exit has begun, which stopped every session already, nothing is
// waited for: the stop runs on a thread of its own.
void release_standalone_feed(std::shared_ptr<strelq::StreamingState> state,
                             std::shared_ptr<CallbackSlot> slot);

// `timeout_ms` as a wait the clock can add without overflowing.
std::chrono::milliseconds drain_timeout(std::uint64_t timeout_ms);

// A list of Subscription objects, or the error raised.
PyResult<Ref> subscription_list(Result<std::vector<strelq::Subscription>> subs);

// One Subscription argument as a list of one.
inline PyResult<std::vector<strelq::Subscription>> single_subscription(PyObject* o) {
  auto sub = extract_subscription_arg(o);
  if (!sub) return std::unexpected(sub.error());
  return std::vector<strelq::Subscription>{std::move(*sub)};
}

// The body of subscribe/unsubscribe (Take = single_subscription) and subscribe_many/
// unsubscribe_many (Take = extract_subscription_list_arg: every element converted before any is
// applied) over a surface's `FeedOf(self)`.
template <const Signature& Sig, auto Take, auto FeedOf, bool Unsubscribe>
PyObject* subscription_call(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto subs = Take(b[0]);
  if (!subs) return nullptr;
  return feed_apply(FeedOf(self), *subs, Unsubscribe);
}

// subscribe/subscribe_many with their keywords `since` and `fill_gaps` (DESIGN.md "History to the
// live edge"): without them, exactly the plain call; with them, a Client's view hands the call to
// the splice (velqor-modules/_splice.py), and a StreamingClient, which has no historical service,
// refuses it with ConfigError.
PyObject* splice_subscribe(PyObject* self, PyObject* subs, PyObject* since, PyObject* fill_gaps,
                           bool many, FeedSurface surface);

template <const Signature& Sig, auto Take, auto FeedOf, FeedSurface Surface, bool Many>
PyObject* subscribe_call(PyObject* self, FastArgs a) {
  Bound<3> b{};
  if (!bind_args(Sig, a, b)) return nullptr;
  int gaps = 0;
  if (b[2] != nullptr) {
    gaps = PyObject_IsTrue(b[2]);
    if (gaps < 0) return nullptr;
  }
  if ((b[1] != nullptr && b[1] != Py_None) || gaps) {
    return splice_subscribe(self, b[0], b[1], b[2], Many, Surface);
  }
  auto subs = Take(b[0]);
  if (!subs) return nullptr;
  return feed_apply(FeedOf(self), *subs, false);
}

// The splice of a view (DESIGN.md "History to the live edge") ends with its session: its
// catch-ups are cancelled at once (splice.stop()), and the slot forgets it. A stop, and a new
// session's start (a callback's or batches()'s), end it.
void end_splice(CallbackSlot& slot);
// The view's unsubscribe of the first `count` of `subs` ends their catch-ups, if any
// (splice.unsubscribe): nothing of them reaches the callback or batches() once it returns.
PyStatus end_catch_ups(CallbackSlot& slot, const std::vector<strelq::Subscription>& subs,
                       std::size_t count);
// The live events a splice dropped from a full hold (its `dropped`).
std::uint64_t splice_drops(PyObject* splice);

// Warns with RuntimeWarning that the drain of a close timed out, attributed to the line of the
// Python code that called the close (no frame of ours is on the Python stack).
PyStatus warn_drain_timed_out(std::string_view message);

// The values of the streaming statistics.
inline PyObject* to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}
inline PyObject* to_py(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return to_str(*v).release();
}

}  // namespace velqor::py
