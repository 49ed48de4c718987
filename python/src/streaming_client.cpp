// StreamingClient: the streaming-only client. Construction copies the credentials and the
// validated settings and makes no connection; start_streaming logs in to the feed and starts a
// dispatcher thread of its own ("velqor-py-strelq-dispatcher") that hands every event to the
// callback. Its session, dispatcher state, counters and stopped sessions live in a
// StreamingState of its own, shared with nothing else.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "binding/args.hpp"
#include "client.hpp"
#include "clients.hpp"
#include "core/config/validate.hpp"
#include "core/observability/log.hpp"
#include "core/strelq/streaming_state.hpp"
#include "feed/recording.hpp"
#include "feed/stream_control.hpp"
#include "feed/streaming_session.hpp"
#include "runtime/awaitable.hpp"
#include "services/errors.hpp"
#include "values/contract.hpp"

namespace velqor::py {
namespace {

using strelq::StreamingState;

// The dispatcher of a StreamingClient and how its faults are told.
constexpr strelq::DispatcherTexts kDispatcherTexts{
    .thread_name = "velqor-py-strelq-dispatcher",
    .log_target = "velqor::python",
    .loop_fault =
        "velqor-py-strelq-dispatcher panicked in event iteration machinery; "
        "StreamingClient transitioning to failed state",
    .loop_fault_reason = true,
    .join_fault = "velqor-py-strelq-dispatcher panicked; StreamingClient marked as failed",
};

// The C++ value inside a Python StreamingClient. The State sits behind a unique_ptr because the
// value is moved into the Python object: the move leaves a null pointer behind, so ~State, which
// releases the feed, runs once, for the object that ends up owning it.
struct StreamingClientValue {
  struct State {
    std::shared_ptr<const auth::Credentials> credentials;
    std::shared_ptr<const config::Config> config;
    // Shared, not owned outright: the start and reconnect closures made by standalone_feed copy
    // this pointer and may still hold it when the State is destroyed. The State is thus not
    // necessarily the last holder.
    std::shared_ptr<StreamingState> streaming = std::make_shared<StreamingState>(kDispatcherTexts);
    std::shared_ptr<CallbackSlot> callbacks = std::make_shared<CallbackSlot>();
    // A live session is stopped, and its threads joined, by the thread that releases the object.
    ~State() { release_standalone_feed(std::move(streaming), std::move(callbacks)); }
  };
  std::unique_ptr<State> state;
};

// Dereferences without a null test. That holds because build_streaming_client fills the State
// before it creates the object. The reference is good only while `self` is alive; work that may
// outlast the call must copy the shared pointers instead, as standalone_feed does.
StreamingClientValue::State& state_of(PyObject* self) {
  return *value_of<StreamingClientValue>(self).state;
}

}  // namespace

// Describes this client to the feed functions shared by the streaming surfaces. A new Feed is
// built for each call, but it copies only shared pointers, so two Feeds of one client act on the
// same streaming state and the same callback slot. Nothing is started here: the two closures run
// when a feed function calls them.
Feed standalone_feed(PyObject* self) {
  const auto& st = state_of(self);
  // The start holds what it uses: it may outlive the object (a login given up by Ctrl-C runs
  // on to its end).
  auto start = [state = st.streaming, credentials = st.credentials, config = st.config](
                   std::shared_ptr<strelq::DeliverySink> sink, strelq::StartHooks hooks) {
    return state->start(credentials, *config, std::move(sink), true, {}, std::move(hooks));
  };
  // Uses the same credentials and settings as the start. They are const and set once at
  // construction, so a reconnect cannot log in with anything other than what the client was built
  // with.
  auto reconnect = [state = st.streaming, credentials = st.credentials, config = st.config](
                       std::shared_ptr<strelq::DeliverySink> sink, strelq::StartHooks hooks) {
    return state->reconnect(credentials, *config, std::move(sink), {}, std::move(hooks));
  };
  return Feed{FeedSurface::Standalone, st.streaming, st.callbacks, std::move(start),
              std::move(reconnect)};
}

namespace {

// The signatures below serve twice: bind_args checks the call against them, and
// streaming_client_spec publishes them in the method table. Where arguments are bound, Bound<N> is
// sized to the parameter list, for example Bound<2> for `creds` and `config`; a parameter added to
// a list needs the matching N as well.
constexpr Param kNewParams[] = {{"creds"}, {"config"}};
constexpr Signature kNewSig{"StreamingClient", kNewParams};
constexpr Param kFromFileParams[] = {{"path"}, {"config", false, "None"}};
constexpr Signature kFromFileSig{"StreamingClient.from_file", kFromFileParams};
constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kStartSig{"StreamingClient.start_streaming", kCallbackParams};
constexpr Signature kStreamingSig{"StreamingClient.streaming", kCallbackParams};
constexpr Param kTimeoutParams[] = {{"timeout_ms"}};
constexpr Signature kAwaitDrainSig{"StreamingClient.await_drain", kTimeoutParams};
constexpr Param kSubParams[] = {{"sub"}};
constexpr Param kSubsParams[] = {{"subs"}};
constexpr Param kSubscribeParams[] = {
    {"sub"}, {"since", true, "None"}, {"fill_gaps", true, "False"}};
constexpr Param kSubscribeManyParams[] = {
    {"subs"}, {"since", true, "None"}, {"fill_gaps", true, "False"}};
constexpr Signature kSubscribeSig{"StreamingClient.subscribe", kSubscribeParams};
constexpr Signature kUnsubscribeSig{"StreamingClient.unsubscribe", kSubParams};
constexpr Signature kSubscribeManySig{"StreamingClient.subscribe_many", kSubscribeManyParams};
constexpr Signature kUnsubscribeManySig{"StreamingClient.unsubscribe_many", kSubsParams};
constexpr Signature kExitSig{"StreamingClient.__exit__", kExitParams};
constexpr Signature kRecordSig{"StreamingClient.record", kRecordParams};

PyObject* record(PyObject* self, FastArgs a) {
  // Recording gets the streaming state alone, without the callback slot or the closures. The
  // temporary Feed lives until feed_record returns, so the state it refers to stays valid
  // throughout the call.
  return feed_record(kRecordSig, standalone_feed(self).state, a);
}
constexpr Signature kAexitSig{"StreamingClient.__aexit__", kExitParams};

// Validates the settings and sizes the runtime from them, as a Client construction does.
PyResult<Ref> build_streaming_client(PyTypeObject* type, ClientSetup setup) {
  // The order matters: the runtime is sized from the validated settings before they are moved into
  // the State, and the Python object is created last. A failure at an earlier step therefore
  // leaves no half-built client behind, only the exception.
  auto validated = config::validate(std::move(setup.config));
  if (!validated) return std::unexpected(raise(std::move(validated.error())));
  // The two failures differ in kind. validate returns a library error, which raise must first turn
  // into a Python exception; size_runtime has already set one, so it is only reported onwards.
  if (auto s = size_runtime(*validated); !s) return raised();
  auto state = std::make_unique<StreamingClientValue::State>();
  state->credentials = std::make_shared<const auth::Credentials>(std::move(setup.credentials));
  state->config = std::make_shared<const config::Config>(std::move(*validated));
  return create_in(type, StreamingClientValue{std::move(state)});
}

// `type` is the class being instantiated and is passed through to create_in, so a Python subclass
// gets an instance of itself.
PyObject* streaming_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> b;
  if (!bind_args(kNewSig, args, kwargs, b)) return nullptr;
  auto setup = given_setup(b[0], b[1]);
  if (!setup) return nullptr;
  return hand_over(build_streaming_client(type, std::move(*setup)));
}

// A static method: the first argument is ignored, so the class it was called on is unknown here.
// The object is made with the StreamingClient type itself, also when the call was written on a
// subclass. After the setup is read, construction is the same as in streaming_new.
PyObject* from_file(PyObject*, FastArgs a) {
  auto setup = file_setup(kFromFileSig, a);
  if (!setup) return nullptr;
  auto type = streaming_client_type().get_or_panic();
  if (!type) return nullptr;
  return hand_over(build_streaming_client(*type, std::move(*setup)));
}

// The one answer behind both is_streaming() and the repr, so the two cannot follow different
// rules. A failed dispatcher with a session still live counts as not streaming, since nothing
// would deliver that session's events; the reason is logged at debug level, empty when none was
// kept. In other cases the streaming state decides.
bool streaming_now(const StreamingClientValue::State& st) {
  if (st.streaming->status() == strelq::DispatcherStatus::Failed && st.streaming->live_session()) {
    VELQOR_LOG(obs::Level::Debug, "velqor::python", "is_streaming: dispatcher failed",
               {"reason", st.streaming->failure().value_or("")});
    return false;
  }
  return st.streaming->is_streaming();
}

// Shows how many hosts are configured, not how many are connected: with two hosts in the settings
// and no session it reads "StreamingClient(streaming=none, hosts=2)". The credentials are left out
// of the text.
PyObject* streaming_repr(PyObject* self) {
  const auto& st = state_of(self);
  return to_str(fmt::format("StreamingClient(streaming={}, hosts={})",
                            streaming_now(st) ? "connected" : "none",
                            st.config->streaming.hosts.size()))
      .release();
}

// --- lifecycle ------------------------------------------------------------------------------

PyObject* start_streaming(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kStartSig, a, b)) return nullptr;
  // The callback is passed on as given; this method checks only the number and names of the
  // arguments.
  return feed_start(standalone_feed(self), b[0]);
}

// Also registered under the name `shutdown` in the method table, so a change here changes both
// methods.
PyObject* stop_streaming(PyObject* self) { return feed_stop(standalone_feed(self)); }

PyObject* reconnect(PyObject* self) { return feed_reconnect(standalone_feed(self)); }

PyObject* await_drain(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kAwaitDrainSig, a, b)) return nullptr;
  // The time-out goes on as the Python object the caller gave; its conversion to a number is left
  // to feed_await_drain.
  return feed_await_drain(standalone_feed(self), b[0]);
}

// The close of a `with` block: stop, then wait up to 5 s for the callback in flight, also on the
// dispatcher itself (where it cannot finish: the wait runs out and warns).
PyStatus close_streaming(PyObject* self) {
  // Three outcomes: an error with its exception set, drained in time, or timed out. In the last
  // case the status of the warning becomes the status of the close, so an exception raised while
  // warning (Python's warning filters can turn a warning into one) makes __exit__ or __aexit__
  // fail with it.
  auto drained = feed_stop_and_drain(standalone_feed(self));
  if (!drained) return raised();
  if (*drained) return {};
  return warn_streaming_drain_timed_out();
}

// Entering starts no streaming and needs no session: `with client:` only guarantees the stop at
// the end of the block. start_streaming remains a call of its own, unlike with the object that
// streaming(callback) returns.
PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b;
  // The three exception arguments are bound only so that a wrong call is refused; their values are
  // not used, because the close is the same whether or not the block raised.
  if (!bind_args(kExitSig, a, b)) return nullptr;
  if (!close_streaming(self)) return nullptr;
  Py_RETURN_FALSE;
}

// `async with` awaits what __aenter__ returns, so the client is wrapped in an awaitable instead of
// being returned directly.
PyObject* aenter(PyObject* self) { return hand_over(ready_awaitable(Ref::borrow(self))); }

PyObject* aexit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kAexitSig, a, b)) return nullptr;
  // The arguments are bound before the task is made, so a wrong call raises at once and not when
  // awaited. The task holds a strong reference to the client: the close may take seconds, and the
  // caller could drop its own reference in that time.
  return hand_over(run_on_blocking_pool(
      [client = Ref::borrow(self)]() -> PyResult<Ref> {
        if (!close_streaming(client.get())) return raised();
        return Ref::borrow(Py_False);
      },
      "streaming close task failed"));
}

PyObject* streaming(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kStreamingSig, a, b)) return nullptr;
  // Only creates the session object, which keeps references to this client and the callback. The
  // feed is not touched until the session's __enter__ calls start_streaming.
  return hand_over(create_streaming_session(Ref::borrow(self), SessionOwner::StreamingClient,
                                            Ref::borrow(b[0])));
}

// --- statistics -----------------------------------------------------------------------------

PyObject* is_streaming(PyObject* self) { return to_py(streaming_now(state_of(self))); }

// The null test comes first, as the last operand goes through `live`. A failed dispatcher gives
// False even when the session itself still counts as logged in, in line with is_streaming.
PyObject* is_authenticated(PyObject* self) {
  auto& st = state_of(self);
  auto live = st.streaming->live_session();
  return to_py(live && st.streaming->status() != strelq::DispatcherStatus::Failed &&
               live->is_authenticated());
}

// Runs `f` on the live session, or on null when there is none, so each `f` must choose its own
// value for that case. `live` is held until `f` returns, which keeps the pointer usable; `f` must
// not store it.
template <class F>
PyObject* with_live(PyObject* self, F f) {
  auto live = state_of(self).streaming->live_session();
  return f(live.get());
}

// No session gives an empty list, not None or an exception, so callers can iterate without a test.
// The list is built anew for each call: changing it in Python changes no subscription.
PyObject* active_subscriptions(PyObject* self) {
  auto live = state_of(self).streaming->live_session();
  if (!live) return hand_over(subscription_list(std::vector<strelq::Subscription>{}));
  return hand_over(subscription_list(live->active_subscriptions()));
}

PyObject* active_full_subscriptions(PyObject* self) {
  auto live = state_of(self).streaming->live_session();
  if (!live) return hand_over(subscription_list(std::vector<strelq::Subscription>{}));
  return hand_over(subscription_list(live->active_full_subscriptions()));
}

// Read from the streaming state and not from a live session, so the total can still be read after
// a stop, when ring_occupancy and ring_capacity fall to 0.
PyObject* dropped_event_count(PyObject* self) {
  return PyLong_FromUnsignedLongLong(state_of(self).streaming->dropped_event_count());
}

PyObject* panic_count(PyObject* self) {
  return PyLong_FromUnsignedLongLong(state_of(self).streaming->panic_count());
}

// A 0 may mean an empty ring or no session. Each statistic looks up the live session for itself,
// so an occupancy and a capacity read one after the other may belong to different sessions if a
// reconnect falls between them.
PyObject* ring_occupancy(PyObject* self) {
  return with_live(self, [](strelq::Session* s) {
    return PyLong_FromUnsignedLongLong(s ? s->stats().ring_occupancy : 0);
  });
}

PyObject* ring_capacity(PyObject* self) {
  return with_live(self, [](strelq::Session* s) {
    return PyLong_FromUnsignedLongLong(s ? s->ring_capacity() : 0);
  });
}

PyObject* millis_since_last_event(PyObject* self) {
  return with_live(self, [](strelq::Session* s) -> PyObject* {
    const auto ms = s ? s->stats().millis_since_last_event : std::nullopt;
    // None covers two cases: no live session, and a live one whose statistics hold no value. A 0
    // is thus a real reading, less than a millisecond old, and must not be treated as missing.
    if (!ms) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*ms);
  });
}

// Here a missing session gives 0, not None as in millis_since_last_event. Python code that
// computes an age from it must test for 0 first, or it gets the time since 1970.
PyObject* last_event_received_at_unix_nanos(PyObject* self) {
  return with_live(self, [](strelq::Session* s) {
    return PyLong_FromLongLong(s ? s->stats().last_event_unix_ns : 0);
  });
}

PyObject* last_connected_addr(PyObject* self) {
  return with_live(self, [](strelq::Session* s) -> PyObject* {
    if (!s) Py_RETURN_NONE;
    return to_str(s->last_connected_addr()).release();
  });
}

ClassSpec streaming_client_spec() {
  ClassSpec spec;
  spec.name = "StreamingClient";
  spec.text_signature = kNewSig.text("StreamingClient");
  spec.doc =
      "Standalone streaming-only client.\n\n"
      "Opens only the streaming TLS transport, with no market-data channel and no Kaevel HTTP "
      "authentication; meant for a process beside another one that already holds the "
      "market-data session in the same environment. Constructing it makes no connection: "
      "streaming starts with start_streaming(callback), whose events arrive on the event-dispatch "
      "consumer thread.\n\n"
      "    creds = Credentials.from_file(\"creds.txt\")\n"
      "    client = StreamingClient(creds, Config.production())\n"
      "    client.start_streaming(lambda event: print(event.kind, event))\n"
      "    client.subscribe(Contract.stock(\"AAPL\").quote())\n"
      "    client.stop_streaming()";
  // The size and the deallocator must name the same value type as the one create_in stores and
  // state_of reads; a change of type has to be made in all these places.
  spec.basicsize = sizeof(Instance<StreamingClientValue>);
  spec.dealloc = &dealloc<StreamingClientValue>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<streaming_new>),
                slot(Py_tp_repr, &tramp::unary<streaming_repr>)};
  // The four subscription methods have no function above: their entries instantiate shared
  // templates with a signature, an argument extractor and standalone_feed, which finds the feed
  // from `self`. Single and list forms take different extractors.
  spec.methods = {
      static_method<&from_file>(
          "from_file", kFromFileSig,
          "Convenience constructor from a two-line credentials file (line 1 the e-mail, line 2 "
          "the password); without `config` the production settings with the environment "
          "overrides."),
      noargs_method<&enter>("__enter__", "Context-manager entry: returns the client."),
      method<&exit>("__exit__", kExitSig,
                    "Stops streaming, waits up to 5 s for the callback in flight and returns "
                    "False."),
      noargs_method<&aenter>("__aenter__",
                             "Async context-manager entry: an awaitable of the "
                             "client."),
      method<&aexit>("__aexit__", kAexitSig,
                     "Stops streaming and waits for the drain on a blocking worker (never on the "
                     "event loop); resolves to False."),
      method<&record>("record", kRecordSig, std::string(kRecordDoc)),
      method<&start_streaming>(
          "start_streaming", kStartSig,
          "Registers `callback`, logs in to the feed and starts delivering every event to it "
          "on the dispatcher thread."),
      noargs_method<&is_streaming>(
          "is_streaming",
          "Whether a session is live and delivering (False once its connection has ended for "
          "good)."),
      noargs_method<&is_authenticated>("is_authenticated",
                                       "Whether the live session is logged in."),
      noargs_method<&active_subscriptions>(
          "active_subscriptions", "The per-contract subscriptions in force; [] without a session."),
      noargs_method<&active_full_subscriptions>(
          "active_full_subscriptions",
          "The full-stream subscriptions in force; [] without a session."),
      noargs_method<&dropped_event_count>(
          "dropped_event_count",
          "Events dropped because the event ring was full, over every "
          "session of this client."),
      noargs_method<&ring_occupancy>("ring_occupancy",
                                     "Events in the ring not yet delivered; 0 without a session."),
      noargs_method<&ring_capacity>("ring_capacity",
                                    "The event ring's size in slots; 0 without a session."),
      noargs_method<&panic_count>("panic_count", "Callback calls that raised, over every session."),
      noargs_method<&millis_since_last_event>(
          "millis_since_last_event",
          "Milliseconds since the latest inbound frame; None without a session."),
      noargs_method<&last_event_received_at_unix_nanos>(
          "last_event_received_at_unix_nanos",
          "UNIX nanoseconds of the latest inbound frame; 0 without a session."),
      noargs_method<&last_connected_addr>(
          "last_connected_addr", "\"host:port\" of the session's server; None without a session."),
      method<&subscribe_call<kSubscribeSig, &single_subscription, &standalone_feed,
                             FeedSurface::Standalone, false>>(
          "subscribe", kSubscribeSig,
          "Subscribes one Subscription."
          " `since` and `fill_gaps` need the historical service: here they raise ConfigError "
          "(use a Client's stream)."),
      method<&subscribe_call<kSubscribeManySig, &extract_subscription_list_arg, &standalone_feed,
                              FeedSurface::Standalone, true>>(
          "subscribe_many", kSubscribeManySig,
          "Subscribes every Subscription of an iterable, in order; stops at the first failure "
          "(the ones before it stay subscribed)."),
      method<&subscription_call<kUnsubscribeSig, &single_subscription, &standalone_feed, true>>(
          "unsubscribe", kUnsubscribeSig, "Removes one subscription."),
      method<&subscription_call<kUnsubscribeManySig, &extract_subscription_list_arg,
                                &standalone_feed, true>>(
          "unsubscribe_many", kUnsubscribeManySig,
          "Removes every Subscription of an iterable, in order; stops at the first failure."),
      noargs_method<&stop_streaming>(
          "stop_streaming",
          "Forgets the callback and stops the session; from the callback itself it returns "
          "without waiting for the dispatcher."),
      noargs_method<&stop_streaming>("shutdown", "The same as stop_streaming()."),
      noargs_method<&reconnect>(
          "reconnect",
          "Stops the live session and starts a new one with the same callback, then subscribes "
          "again what the old one had."),
      method<&await_drain>(
          "await_drain", kAwaitDrainSig,
          "Waits up to `timeout_ms` milliseconds until no stopped session can still be running "
          "the callback; True when none can."),
      method<&streaming>("streaming", kStreamingSig,
                         "A StreamingSession: `with client.streaming(callback) as s:` starts "
                         "streaming on entry and stops and drains on exit."),
  };
  return spec;
}

}  // namespace

TypeCell& streaming_client_type() {
  // A function-local static is constructed once, on the first call, even with several threads
  // calling. The cell receives the address of the spec function, not a finished spec.
  static TypeCell cell(&streaming_client_spec);
  return cell;
}

}  // namespace velqor::py
