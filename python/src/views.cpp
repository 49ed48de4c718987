#include "views.hpp"

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "coerce.hpp"
#include "contract.hpp"
#include "errors.hpp"
#include "builders.hpp"
#include "market_data_methods.hpp"

namespace velqor::py {
namespace {

using client::CoreClient;

CoreClient& core_of(PyObject* self) { return *value_of<StreamViewValue>(self).core; }

ClassSpec market_data_view_spec() {
  ClassSpec spec;
  spec.name = "MarketDataView";
  spec.module = "";  // reports "builtins"
  spec.doc =
      "User-facing market-data sub-namespace returned by\n`client.market_data`.\n\n"
      "It shares the client's core client, so taking one sends no authentication request and "
      "changes no streaming state. Every market-data endpoint method (blocking, `_async` and "
      "`_builder`) is generated onto this view from one endpoint table.";
  spec.basicsize = sizeof(Instance<MarketDataViewValue>);
  spec.dealloc = &dealloc<MarketDataViewValue>;
  spec.methods = market_data_methods();
  for (auto& m : builder_factory_methods()) spec.methods.push_back(std::move(m));
  return spec;
}

// --- StreamView statistics ----------------------------------------------------------------

PyObject* to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}
PyObject* to_py(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return to_str(*v).release();
}

template <auto Read>
PyObject* statistic(PyObject* self) {
  return to_py((core_of(self).*Read)());
}

PyObject* active_full_subscriptions(PyObject* self) {
  auto entries = core_of(self).active_full_subscriptions();
  if (!entries) {
    raise(std::move(entries.error()));
    return nullptr;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (strelq::Subscription& sub : *entries) {
    auto obj = create_subscription_object(std::move(sub));
    if (!obj || PyList_Append(list.get(), obj->get()) < 0) return nullptr;
  }
  return list.release();
}

// --- StreamView subscriptions -------------------------------------------------------------

constexpr Param kSubParams[] = {{"sub"}};
constexpr Param kSubsParams[] = {{"subs"}};
constexpr Signature kSubscribeSig{"StreamView.subscribe", kSubParams};
constexpr Signature kUnsubscribeSig{"StreamView.unsubscribe", kSubParams};
constexpr Signature kSubscribeManySig{"StreamView.subscribe_many", kSubsParams};
constexpr Signature kUnsubscribeManySig{"StreamView.unsubscribe_many", kSubsParams};

using Apply = Status (CoreClient::*)(const strelq::Subscription&);

// Applies the subscriptions in order with the lock released; the first failure stops the rest
// (the ones applied before it stay).
PyObject* apply_all(PyObject* self, const std::vector<strelq::Subscription>& subs, Apply apply) {
  const std::shared_ptr<CoreClient> core = value_of<StreamViewValue>(self).core;
  Status status;
  {
    gil::Release unlocked;
    for (const strelq::Subscription& sub : subs) {
      status = ((*core).*apply)(sub);
      if (!status) break;
    }
  }
  if (!status) {
    raise(std::move(status.error()));
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <const Signature& Sig, Apply Do>
PyObject* one(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto sub = extract_subscription_arg(b[0]);
  if (!sub) return nullptr;
  return apply_all(self, {std::move(*sub)}, Do);
}

template <const Signature& Sig, Apply Do>
PyObject* many(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto subs = extract_subscription_list_arg(b[0]);
  if (!subs) return nullptr;
  return apply_all(self, *subs, Do);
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
  spec.basicsize = sizeof(Instance<StreamViewValue>);
  spec.dealloc = &dealloc<StreamViewValue>;
  spec.methods = {
      noargs_method<&statistic<&CoreClient::is_authenticated>>(
          "is_authenticated",
          "Whether the live streaming session is authenticated; False before streaming starts, "
          "after it stops and briefly during a reconnect."),
      noargs_method<&statistic<&CoreClient::dropped_event_count>>(
          "dropped_event_count",
          "Events dropped because the event ring was full, over every session of this client."),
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
      method<&one<kSubscribeSig, &CoreClient::subscribe>>("subscribe", kSubscribeSig,
                                                          "Subscribes one Subscription."),
      method<&many<kSubscribeManySig, &CoreClient::subscribe>>(
          "subscribe_many", kSubscribeManySig,
          "Subscribes every Subscription of an iterable, in order; stops at the first failure "
          "(the ones before it stay subscribed)."),
      method<&one<kUnsubscribeSig, &CoreClient::unsubscribe>>("unsubscribe", kUnsubscribeSig,
                                                              "Removes one subscription."),
      method<&many<kUnsubscribeManySig, &CoreClient::unsubscribe>>(
          "unsubscribe_many", kUnsubscribeManySig,
          "Removes every Subscription of an iterable, in order; stops at the first failure."),
  };
  return spec;
}

}  // namespace

TypeCell& market_data_view_type() {
  static TypeCell cell(&market_data_view_spec);
  return cell;
}

TypeCell& stream_view_type() {
  static TypeCell cell(&stream_view_spec);
  return cell;
}

PyResult<Ref> create_market_data_view(std::shared_ptr<CoreClient> core) {
  return create_object(market_data_view_type(), MarketDataViewValue{std::move(core)});
}

PyResult<Ref> create_stream_view(std::shared_ptr<CoreClient> core,
                                 std::shared_ptr<CallbackSlot> callbacks) {
  return create_object(stream_view_type(), StreamViewValue{std::move(core), std::move(callbacks)});
}

PyStatus register_view_classes(PyObject* module) {
  if (auto s = publish_class(module, market_data_view_type()); !s) return s;
  return publish_class(module, stream_view_type());
}

}  // namespace velqor::py
