/*
 * Exposes a core client's streaming side to Python as the class StreamView. An object holds two
 * shared pointers, the core and a callback slot, so whatever one holder of the slot changes the
 * others see at once. Statistics read the core directly; the streaming controls first join core
 * and slot into a Feed and pass that on, while batches() opens its own session and wraps it in a
 * Python stream. stream_view_spec() describes the class, stream_view_type() keeps its one type
 * object, and create_stream_view() makes the instances. Two module functions set and read the
 * splice held in the slot. A null return means a Python exception is set.
 */
#include "feed/stream_view.hpp"

#include <fmt/format.h>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "core/client/batch_stream.hpp"
#include "core/strelq/batch_reader.hpp"
#include "core/util/text.hpp"
#include "feed/feed_wait.hpp"
#include "feed/record_batch_stream.hpp"
#include "feed/recording.hpp"
#include "feed/stream_control.hpp"
#include "services/errors.hpp"
#include "values/contract.hpp"

namespace velqor::py {
namespace {

using client::CoreClient;

// The reference borrows from the shared pointer inside `self`, so it is good only while `self`
// lives. Work that may go on after the call has to copy the pointer, as batches() does. The core
// must not be null: nothing here checks.
CoreClient& core_of(PyObject* self) { return *value_of<StreamViewValue>(self).core; }

// --- StreamView statistics ----------------------------------------------------------------

template <auto Read>
PyObject* statistic(PyObject* self) {
  // Read is a member function pointer fixed at compile time, so each getter gets its own plain
  // function of the shape noargs_method takes, and the getter's return type picks the to_py
  // conversion. The inner parentheses are needed because a call binds tighter than `.*`.
  return to_py((core_of(self).*Read)());
}

// The ring's drops and a splice's: the live events a full hold dropped are counted as the
// ring's are (DESIGN.md "History to the live edge").
PyObject* dropped_event_count(PyObject* self);

PyObject* active_full_subscriptions(PyObject* self) {
  return hand_over(subscription_list(core_of(self).active_full_subscriptions()));
}

// --- StreamView streaming controls ---------------------------------------------------------

StreamViewValue& view_of(PyObject* self) { return value_of<StreamViewValue>(self); }

// Adds up to three counts: the core's, the slot's splice_dropped and, while a splice is set, what
// that splice reports itself. With 5, 2 and 3 the result is 10; with no splice set it is 7. The
// slot's own count is added either way, so it must not already include the drops of the splice
// still in place, or they would count twice.
PyObject* dropped_event_count(PyObject* self) {
  CallbackSlot& slot = *view_of(self).callbacks;
  std::uint64_t count = core_of(self).dropped_event_count() + slot.splice_dropped;
  if (slot.splice) count += splice_drops(slot.splice.get());
  return PyLong_FromUnsignedLongLong(count);
}

// Made afresh for each call from the two shared pointers. It is also a template argument of the
// subscription methods below, so its signature has to stay as it is.
Feed feed_of(PyObject* self) {
  const StreamViewValue& v = view_of(self);
  return client_feed(v.core, v.callbacks);
}

constexpr Param kSubParams[] = {{"sub"}};
constexpr Param kSubsParams[] = {{"subs"}};
// The second field marks a parameter that may be left out, the third is the text of its default.
constexpr Param kSubscribeParams[] = {
    {"sub"}, {"since", true, "None"}, {"fill_gaps", true, "False"}};
constexpr Param kSubscribeManyParams[] = {
    {"subs"}, {"since", true, "None"}, {"fill_gaps", true, "False"}};
// These signatures are used as template arguments in stream_view_spec(), so they must remain
// compile-time constants, and the parameter arrays they refer to must have static storage.
constexpr Signature kSubscribeSig{"StreamView.subscribe", kSubscribeParams};
constexpr Signature kUnsubscribeSig{"StreamView.unsubscribe", kSubParams};
constexpr Signature kSubscribeManySig{"StreamView.subscribe_many", kSubscribeManyParams};
constexpr Signature kUnsubscribeManySig{"StreamView.unsubscribe_many", kSubsParams};

constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kStartSig{"StreamView.start_streaming", kCallbackParams};
constexpr Param kTimeoutParams[] = {{"timeout_ms"}};
constexpr Signature kAwaitDrainSig{"StreamView.await_drain", kTimeoutParams};

PyObject* start_streaming(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kStartSig, a, b)) return nullptr;
  // The callback goes on unchecked; any test of it is up to feed_start.
  return feed_start(feed_of(self), b[0]);
}

PyObject* is_streaming(PyObject* self) { return to_py(core_of(self).is_streaming()); }

// Goes through the Feed and not the core alone, since stopping also concerns the registered
// callback, which is kept in the slot.
PyObject* stop_streaming(PyObject* self) { return feed_stop(feed_of(self)); }

PyObject* reconnect(PyObject* self) { return feed_reconnect(feed_of(self)); }

PyObject* await_drain(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kAwaitDrainSig, a, b)) return nullptr;
  return feed_await_drain(feed_of(self), b[0]);
}

// All four default to None. For the three numbers None travels on as nullopt, which leaves the
// choice of a value to BatchReaderConfig::make; only backpressure gets its default here, in
// backpressure_arg.
constexpr Param kBatchesParams[] = {{"batch_size", true, "None"},
                                    {"linger_ms", true, "None"},
                                    {"backpressure", true, "None"},
                                    {"capacity", true, "None"}};
constexpr Signature kBatchesSig{"StreamView.batches", kBatchesParams};

// Null (left out) and None both mean Block. Other text is matched without regard to ASCII case, so
// "Drop_Oldest" is read as "drop_oldest"; the error message shows the lowered text, not what the
// caller typed.
PyResult<strelq::Backpressure> backpressure_arg(PyObject* o) {
  if (o == nullptr || o == Py_None) return strelq::Backpressure::Block;
  auto text = arg::text(o, "backpressure");
  if (!text) return std::unexpected(text.error());
  std::string lower(*text);
  for (char& c : lower) {
    // Done by hand for A to Z only, so the result does not depend on the process locale and the
    // bytes of non-ASCII characters stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < std::size(strelq::kBackpressureNames); ++i) {
    // The index of the name becomes the enumerator, so kBackpressureNames must list its names in
    // the order of the Backpressure values.
    if (lower == strelq::kBackpressureNames[i]) return static_cast<strelq::Backpressure>(i);
  }
  return std::unexpected(
      raise_error(PyExc_ValueError,
                  fmt::format("unknown backpressure {}; expected \"block\" or \"drop_oldest\"",
                              text::quoted(lower))));
}

// Keeps "not given" apart from a number: null and None give an empty optional, while 0 is passed
// on as a real value. `name` serves the error text.
PyResult<std::optional<std::uint64_t>> optional_u64(PyObject* o, std::string_view name) {
  if (o == nullptr || o == Py_None) return std::optional<std::uint64_t>();
  auto v = arg::u64(o, name);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

PyObject* batches(PyObject* self, FastArgs a) {
  Bound<4> b{};
  if (!bind_args(kBatchesSig, a, b)) return nullptr;
  // Every argument is converted before anything is opened, so a bad one raises with no session
  // started and the slot untouched.
  auto batch_size = optional_u64(b[0], "batch_size");
  if (!batch_size) return nullptr;
  auto linger = optional_u64(b[1], "linger_ms");
  if (!linger) return nullptr;
  auto mode = backpressure_arg(b[2]);
  if (!mode) return nullptr;
  auto capacity = optional_u64(b[3], "capacity");
  if (!capacity) return nullptr;
  auto size_of = [](const std::optional<std::uint64_t>& v) -> std::optional<std::size_t> {
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
  };
  const auto config =
      strelq::BatchReaderConfig::make(*mode, size_of(*capacity), *linger, size_of(*batch_size));
  // A copy of the pointer, not a reference into `self`: the opening step below captures it and may
  // outlast this call when Ctrl-C gives it up.
  const std::shared_ptr<CoreClient> core = view_of(self).core;
  if (!refuse_inherited(*core->streaming())) return nullptr;
  using Opened = std::shared_ptr<client::BatchStream>;
  // Shared by the opening step and the interrupt function, each of which owns a reference. That
  // keeps the raw pointer given to open() valid even after this function has returned.
  auto abort = std::make_shared<strelq::SocketSlot>();
  auto opened = feed_step<Opened>(
      false,
      [core, config, abort]() { return client::BatchStream::open(*core, config, abort.get()); },
      // Given up by Ctrl-C: the reader nobody holds stops its session, and its login is cut
      // short.
      [](Result<Opened> r) {
        if (r) (*r)->close();
      },
      [abort] { abort->interrupt(); });
  // Two layers of failure. The outer one is the step itself, for instance given up by Ctrl-C, and
  // its exception is already set; the inner one is open()'s own error, which still has to be
  // raised as a Python exception.
  if (!opened) return nullptr;
  if (!*opened) {
    raise(std::move(opened->error()));
    return nullptr;
  }
  // Runs only once the new session is open, so a failed open leaves the current splice in place.
  end_splice(*view_of(self).callbacks);  // none of an earlier session's
  return hand_over(create_record_batch_stream(std::move(**opened), view_of(self).callbacks));
}

constexpr Signature kRecordSig{"StreamView.record", kRecordParams};

// Unlike its neighbours it hands over the arguments unbound, together with the signature, and
// needs only the core's streaming part, not the callback slot.
PyObject* record(PyObject* self, FastArgs a) {
  return feed_record(kRecordSig, view_of(self).core->streaming(), a);
}

PyObject* active_subscriptions(PyObject* self) {
  return hand_over(subscription_list(core_of(self).active_subscriptions()));
}

ClassSpec stream_view_spec() {
  ClassSpec spec;
  spec.name = "StreamView";
  spec.module = "";  // reports "builtins"
  spec.doc =
      "User-facing real-time-streaming sub-namespace returned by\n`client.stream`.\n\n"
      "It shares the client's core client and the client's callback slot, so the streaming "
      "controls and the subscription methods see the same registration as the client; taking "
      "one sends no authentication request and changes no streaming state.";
  // The size and the deallocator must name the same value type: the first reserves room for a
  // StreamViewValue in each object, the second destroys it, which gives up its shares of the core
  // and the slot.
  spec.basicsize = sizeof(Instance<StreamViewValue>);
  spec.dealloc = &dealloc<StreamViewValue>;
  spec.methods = {
      noargs_method<&statistic<&CoreClient::is_authenticated>>(
          "is_authenticated",
          "Whether the live streaming session is authenticated; False before streaming starts, "
          "after it stops and briefly during a reconnect."),
      noargs_method<&dropped_event_count>(
          "dropped_event_count",
          "Events dropped because the event ring was full, or a catch-up's hold of live events "
          "(subscribe's since=), over every session of this client."),
      noargs_method<&statistic<&CoreClient::ring_occupancy>>(
          "ring_occupancy",
          "Events published into the ring and not yet delivered; 0 without a "
          "live session."),
      noargs_method<&statistic<&CoreClient::ring_capacity>>(
          "ring_capacity", "The event ring's size in slots; 0 without a live session."),
      noargs_method<&statistic<&CoreClient::millis_since_last_event>>(
          "millis_since_last_event",
          "Milliseconds since the latest inbound streaming frame; None before the first."),
      noargs_method<&statistic<&CoreClient::last_event_received_at_unix_nanos>>(
          "last_event_received_at_unix_nanos",
          "UNIX nanoseconds of the latest inbound streaming frame; 0 when there is none."),
      noargs_method<&statistic<&CoreClient::last_connected_addr>>(
          "last_connected_addr",
          "\"host:port\" of the current session's streaming server; None before streaming "
          "starts."),
      noargs_method<&active_full_subscriptions>(
          "active_full_subscriptions",
          "The full-stream subscriptions in force, as Subscription "
          "values; empty when streaming has not started."),
      noargs_method<&statistic<&CoreClient::panic_count>>(
          "panic_count", "Callback invocations that ended in a fault, over every session."),
      method<&subscribe_call<kSubscribeSig, &single_subscription, &feed_of, FeedSurface::View,
                             false>>(
          "subscribe", kSubscribeSig,
          "Subscribes one Subscription."
          " With `since` (a US-Eastern time of today: datetime.time, \"HH:MM\" or an aware "
          "datetime) a stock trade or quote subscription begins with the history from then to "
          "the live edge, each such event `from_history`; with `fill_gaps=True` each "
          "reconnect's gap is pulled from history (the guide's \"From history to the live "
          "edge\")."),
      method<&subscribe_call<kSubscribeManySig, &extract_subscription_list_arg, &feed_of,
                              FeedSurface::View, true>>(
          "subscribe_many", kSubscribeManySig,
          "Subscribes every Subscription of an iterable, in order; stops at the first failure "
          "(the ones before it stay subscribed)."),
      method<&subscription_call<kUnsubscribeSig, &single_subscription, &feed_of, true>>(
          "unsubscribe", kUnsubscribeSig, "Removes one subscription."),
      method<&subscription_call<kUnsubscribeManySig, &extract_subscription_list_arg, &feed_of,
                                true>>(
          "unsubscribe_many", kUnsubscribeManySig,
          "Removes every Subscription of an iterable, in order; stops at the first failure."),
      method<&start_streaming>(
          "start_streaming", kStartSig,
          "Registers `callback` and starts streaming: every event of the session is handed to "
          "it, one at a time, on the library's dispatcher thread."),
      noargs_method<&is_streaming>(
          "is_streaming",
          "Whether a session is live and delivering (False once its connection has ended for "
          "good)."),
      method<&batches>(
          "batches", kBatchesSig,
          "Starts a session whose data events arrive as pyarrow.RecordBatch objects of one fixed "
          "32-column schema, through the returned RecordBatchStream; subscribe on this view "
          "afterwards. Batches are cut at `batch_size` rows (default 65,536, at most 1,048,576) "
          "or `linger_ms` after their first row (default 50). `backpressure` \"block\" (default) "
          "holds the feed back while 4 batches wait unread; \"drop_oldest\" keeps at most "
          "`capacity` (default 4, at most 4,096) and evicts the oldest."),
      method<&record>("record", kRecordSig, std::string(kRecordDoc)),
      noargs_method<&active_subscriptions>(
          "active_subscriptions",
          "The per-contract subscriptions in force, as Subscription values; NetworkError when "
          "streaming has not started."),
      noargs_method<&reconnect>(
          "reconnect",
          "Stops the session and starts a new one with the registered callback, then subscribes "
          "again what the old one had."),
      noargs_method<&stop_streaming>(
          "stop_streaming",
          "Stops the session (STOP goes to the server) and forgets the callback; called from the "
          "callback itself, it returns without waiting for the dispatcher."),
      noargs_method<&stop_streaming>("shutdown", "The same as stop_streaming()."),
      method<&await_drain>(
          "await_drain", kAwaitDrainSig,
          "Waits up to `timeout_ms` milliseconds until no stopped session can still be running "
          "the callback; True when none can."),
  };
  return spec;
}

}  // namespace

namespace {

constexpr Param kSetSpliceParams[] = {{"view"}, {"splice"}};
constexpr Signature kSetSpliceSig{"set_stream_splice", kSetSpliceParams};
constexpr Param kGetSpliceParams[] = {{"view"}};
constexpr Signature kGetSpliceSig{"stream_splice", kGetSpliceParams};

// Compares for the exact type, so a subclass is refused too. The check has to come before
// view_of(), which reads the object's memory as a StreamViewValue. The pointer returned lies
// inside `o` and is valid only while the caller keeps `o` alive.
PyResult<StreamViewValue*> view_arg(PyObject* o) {
  auto type = stream_view_type().get();
  if (!type) return raised();
  if (Py_TYPE(o) != *type) {
    PyErr_SetString(PyExc_TypeError, "a StreamView is needed");
    return raised();
  }
  return &view_of(o);
}

// _hooks.set_stream_splice(view, splice or None): what the view's callback and batches() go
// through first (DESIGN.md "History to the live edge").
PyObject* set_stream_splice(PyObject*, FastArgs a) {
  Bound<2> b{};
  if (!bind_args(kSetSpliceSig, a, b)) return nullptr;
  auto view = view_arg(b[0]);
  if (!view) return nullptr;
  // The old splice is moved out and lives until the function returns, after the new one is stored.
  // Releasing it can run Python code, which then finds the slot already updated and not half
  // changed. The slot is shared, so the change reaches every holder of it, not just this view.
  Ref old = std::move((*view)->callbacks->splice);
  (*view)->callbacks->splice = b[1] == Py_None ? Ref() : Ref::borrow(b[1]);
  Py_RETURN_NONE;
}

PyObject* stream_splice(PyObject*, FastArgs a) {
  Bound<1> b{};
  if (!bind_args(kGetSpliceSig, a, b)) return nullptr;
  auto view = view_arg(b[0]);
  if (!view) return nullptr;
  if (!(*view)->callbacks->splice) Py_RETURN_NONE;
  // clone() makes a second reference for the caller; releasing the slot's own would leave the slot
  // empty.
  return (*view)->callbacks->splice.clone().release();
}

}  // namespace

// A failure to publish the first function is returned at once, and the second is then not tried.
PyStatus publish_stream_splice(PyObject* module) {
  if (auto s = publish_function(module, function<&set_stream_splice>(
          "set_stream_splice", kSetSpliceSig,
          "Private: the splice a view's callback and batches go through, or None."));
      !s) {
    return s;
  }
  return publish_function(module, function<&stream_splice>(
      "stream_splice", kGetSpliceSig, "Private: the view's splice, or None."));
}

// The cell is built on the first call and shared from then on. view_arg relies on this: it
// compares type pointers, so there must be a single StreamView type.
TypeCell& stream_view_type() {
  static TypeCell cell(&stream_view_spec);
  return cell;
}

// Both pointers must be non-null, as the methods dereference them without a test. Passing the
// client's own slot is what makes the view and the client see one registration.
PyResult<Ref> create_stream_view(std::shared_ptr<CoreClient> core,
                                 std::shared_ptr<CallbackSlot> callbacks) {
  return create_object(stream_view_type(), StreamViewValue{std::move(core), std::move(callbacks)});
}

}  // namespace velqor::py
