// MarketDataClient: a Client without the streaming surface. Its attribute lookup lets through
// the market-data view's methods and the wrapped client's other members, and refuses every name
// that would open or steer a streaming session.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/html.hpp"
#include "binding/module.hpp"
#include "client.hpp"
#include "clients.hpp"
#include "historical/market_data_view.hpp"
#include "runtime/awaitable.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

PyObject* wrapped(PyObject* self) { return value_of<WrappedClient>(self).client.get(); }

constexpr std::array<std::string_view, 17> kStrelqTouchingMethods = {"start_streaming",
                                                                     "stop_streaming",
                                                                     "shutdown",
                                                                     "reconnect",
                                                                     "is_streaming",
                                                                     "batches",
                                                                     "await_drain",
                                                                     "subscribe",
                                                                     "subscribe_many",
                                                                     "unsubscribe",
                                                                     "unsubscribe_many",
                                                                     "active_subscriptions",
                                                                     "active_full_subscriptions",
                                                                     "dropped_event_count",
                                                                     "panic_count",
                                                                     "streaming",
                                                                     "stream"};

constexpr Param kNewParams[] = {{"creds"}, {"config"}};
constexpr Signature kNewSig{"MarketDataClient", kNewParams};
constexpr Param kFromFileParams[] = {{"path"}, {"config", false, "None"}};
constexpr Signature kFromFileSig{"MarketDataClient.from_file", kFromFileParams};
constexpr Signature kExitSig{"MarketDataClient.__exit__", kExitParams};
constexpr Signature kAexitSig{"MarketDataClient.__aexit__", kExitParams};

PyObject* md_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_wrapper(type, kNewSig, args, kwargs);
}

PyObject* from_file(PyObject*, FastArgs a) {
  return wrapper_from_file(market_data_client_type(), kFromFileSig, a);
}

// No streaming can be started through this surface, so the close never waits for a drain and
// runs on the calling thread, the event loop's included.
PyObject* close(PyObject* self) {
  if (!close_client(wrapped(self))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kExitSig, a, b)) return nullptr;
  if (!close_client(wrapped(self))) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* aenter(PyObject* self) { return hand_over(ready_awaitable(Ref::borrow(self))); }

PyObject* aexit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kAexitSig, a, b)) return nullptr;
  if (!close_client(wrapped(self))) return nullptr;
  return hand_over(ready_awaitable(Ref::borrow(Py_False)));
}

// The wrapped client's namespace: its closed-client check, a fresh namespace on every read.
PyObject* md_flat_files(PyObject* self) { return PyObject_GetAttrString(wrapped(self), "flat_files"); }

// The text reads connected whatever the client's state, as it always has: callers may compare
// it. The notebook's table is where a closed client says so.
PyObject* md_repr(PyObject*) { return to_str("MarketDataClient(connected)").release(); }

// The client in a notebook: the service its calls go to and its endpoints while it is open (the
// table of its market-data view), its state alone once it is closed, where a lookup through
// the client would raise.
PyObject* md_repr_html(PyObject* self) {
  PyObject* client = wrapped(self);
  if (client_closed(client)) {
    return to_str(html_table({"MarketDataClient (closed)", {}, {}, {}})).release();
  }
  Ref view = Ref::steal(PyObject_GetAttrString(client, "market_data"));
  if (!view) return nullptr;
  return market_data_view_html(view.get(), "MarketDataClient");
}

PyObject* md_getattr(PyObject* self, PyObject* name) {
  if (PyObject* found = PyObject_GenericGetAttr(self, name)) return found;
  if (!clear_missing_attribute()) return nullptr;
  auto text = arg::text(name, "name");
  if (!text) return nullptr;
  const std::string_view n = *text;
  if (std::find(kStrelqTouchingMethods.begin(), kStrelqTouchingMethods.end(), n) !=
      kStrelqTouchingMethods.end()) {
    raise_error(PyExc_AttributeError,
                fmt::format("MarketDataClient is the standalone market-data surface and does not "
                            "expose `{}`. Use StreamingClient(creds, config) for streaming, or "
                            "Client(creds, config) for the unified handle.",
                            n));
    return nullptr;
  }
  PyObject* client = wrapped(self);
  Ref view = Ref::steal(PyObject_GetAttrString(client, "market_data"));
  if (!view) return nullptr;
  if (PyObject* found = PyObject_GetAttr(view.get(), name)) return found;
  if (!clear_missing_attribute()) return nullptr;
  return PyObject_GetAttr(client, name);
}

ClassSpec market_data_client_spec() {
  ClassSpec spec;
  spec.name = "MarketDataClient";
  spec.text_signature = kNewSig.text("MarketDataClient");
  spec.doc =
      "Standalone market-data-only client.\n\n"
      "Opens only the market-data channel, with no streaming connection, and authenticates "
      "once against Kaevel when it is made. Meant for market-data and flat-file requests while "
      "a separate streaming process runs in the same environment.\n\n"
      "    creds = Credentials.from_file(\"creds.txt\")\n"
      "    client = MarketDataClient(creds, Config.production())\n"
      "    eod = client.stock_history_eod(\"AAPL\", \"20240102\", \"20240105\")\n"
      "    print(eod.to_pandas().head())\n\n"
      "Streaming and subscription methods raise AttributeError on this class; use "
      "StreamingClient, or Client when both surfaces are needed.";
  spec.basicsize = sizeof(Instance<WrappedClient>);
  spec.dealloc = &dealloc<WrappedClient>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<md_new>), slot(Py_tp_repr, &tramp::unary<md_repr>),
                slot(Py_tp_getattro, &tramp::binary<md_getattr>)};
  spec.methods = {
      static_method<&from_file>("from_file", kFromFileSig,
                                "Convenience constructor from a two-line credentials file (line "
                                "1 the e-mail, line 2 the password); `config` defaults to the "
                                "production settings."),
      noargs_method<&close>(
          "close",
          "Deterministically close the client. Forwards to the wrapped client's close and is "
          "idempotent; prefer the `with` form."),
      noargs_method<&md_repr_html>(
          "_repr_html_",
          "The client as a notebook shows it: the service it asks and its endpoints, or that it "
          "is closed."),
      noargs_method<&enter>("__enter__", "Context-manager entry: returns the client itself."),
      method<&exit>("__exit__", kExitSig,
                    "Closes the client and returns False, so an exception in the body is not "
                    "swallowed."),
      noargs_method<&aenter>("__aenter__",
                             "Async context-manager entry: an awaitable of the client itself."),
      method<&aexit>("__aexit__", kAexitSig,
                     "Closes the client and gives an awaitable of False, so an exception in the "
                     "body is not swallowed."),
  };
  spec.properties = {{"flat_files", &tramp::get<md_flat_files>, nullptr,
                      "The `FlatFilesNamespace` of the wrapped client: "
                      "`client.flat_files.stock_eod(\"20240102\")`."}};
  return spec;
}

PyObject* blocked_strelq_methods(PyObject*, FastArgs a) {
  static constexpr Signature kSig{"_blocked_strelq_methods", {}};
  Bound<0> b;
  if (!bind_args(kSig, a, b)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::string_view name : kStrelqTouchingMethods) {
    Ref text = to_str(name);
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

TypeCell& market_data_client_type() {
  static TypeCell cell(&market_data_client_spec);
  return cell;
}

MethodSpec blocked_strelq_methods_function() {
  static constexpr Signature kSig{"_blocked_strelq_methods", {}};
  return function<&blocked_strelq_methods>(
      "_blocked_strelq_methods", kSig,
      "Private introspection: the names MarketDataClient refuses, mirrored here so that a "
      "trimmed list is noticed. Production code has no use for it.");
}

}  // namespace velqor::py
