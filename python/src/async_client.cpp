// AsyncClient: wraps one Client and offers awaitable constructors, an awaitable close and the
// asynchronous context manager; its attribute lookup lets through only the awaitable methods of
// the wrapped client's views and the streaming helpers.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "client.hpp"
#include "clients.hpp"
#include "core/client/dravoq_calls.hpp"
#include "runtime/awaitable.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

// The pointer is borrowed from the instance and stays valid only while self holds its client. Work
// that outlives the call, such as closing, is therefore given a Ref of its own.
PyObject* wrapped(PyObject* self) { return value_of<WrappedClient>(self).client.get(); }

// The 21 names handed on to the wrapped client's stream view.
constexpr std::array<std::string_view, 21> kStreamNames = {"start_streaming",
                                                           "stop_streaming",
                                                           "shutdown",
                                                           "reconnect",
                                                           "await_drain",
                                                           "batches",
                                                           "is_streaming",
                                                           "is_authenticated",
                                                           "subscribe",
                                                           "subscribe_many",
                                                           "unsubscribe",
                                                           "unsubscribe_many",
                                                           "active_subscriptions",
                                                           "active_full_subscriptions",
                                                           "dropped_event_count",
                                                           "panic_count",
                                                           "ring_capacity",
                                                           "ring_occupancy",
                                                           "millis_since_last_event",
                                                           "last_event_received_at_unix_nanos",
                                                           "last_connected_addr"};

// The constructor and connect share one parameter list, so both bind the same arguments.
constexpr Param kCredsConfigParams[] = {{"creds"}, {"config"}};
constexpr Signature kNewSig{"AsyncClient", kCredsConfigParams};
constexpr Signature kConnectSig{"AsyncClient.connect", kCredsConfigParams};
constexpr Param kPathConfigParams[] = {{"path"}, {"config", false, "None"}};
constexpr Signature kFromFileSig{"AsyncClient.from_file", kPathConfigParams};
constexpr Signature kConnectFromFileSig{"AsyncClient.connect_from_file", kPathConfigParams};
constexpr Signature kAexitSig{"AsyncClient.__aexit__", kExitParams};

PyObject* async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_wrapper(type, kNewSig, args, kwargs);
}

PyObject* from_file(PyObject*, FastArgs a) {
  return wrapper_from_file(async_client_type(), kFromFileSig, a);
}

// The connect runs on the runtime; the new AsyncClient is made on a blocking-pool thread.
PyObject* start_async_connect(ClientSetup setup) {
  // The runtime is sized from the configuration before anything is started on it, and before the
  // lambda below moves the setup away.
  if (!size_runtime(setup.config)) return nullptr;
  // The credentials are copied here because the connect consumes the setup's own; the copy is
  // shared with the CoreClient made once the connection stands.
  auto credentials = std::make_shared<const auth::Credentials>(setup.credentials);
  // The first callable moves its captures out, so it can serve one connect only; the second turns
  // the connected client into a Python object.
  return hand_over(run_awaitable(
      [setup = std::move(setup)]() mutable {
        return client::connect_call(std::move(setup.credentials), std::move(setup.config));
      },
      [credentials](std::shared_ptr<dravoq::DravoqClient>&& connected) -> PyResult<Ref> {
        auto type = async_client_type().get_or_panic();
        // A type that could not be built has left a Python error pending, which becomes the
        // awaitable's failure.
        if (!type) return raised();
        return create_wrapper(
            *type, std::make_shared<client::CoreClient>(std::move(connected), credentials));
      }));
}

// Arguments are bound and checked during the call, so a wrong one raises at once and not when the
// result is awaited.
PyObject* connect(PyObject*, FastArgs a) {
  Bound<2> b;
  if (!bind_args(kConnectSig, a, b)) return nullptr;
  auto setup = given_setup(b[0], b[1]);
  if (!setup) return nullptr;
  return start_async_connect(std::move(*setup));
}

// The setup, with its credentials, is complete before the awaitable exists; only the connect is
// deferred.
PyObject* connect_from_file(PyObject*, FastArgs a) {
  auto setup = file_setup(kConnectFromFileSig, a);
  if (!setup) return nullptr;
  return start_async_connect(std::move(*setup));
}

// Shares its path with __aexit__ and differs in the value the awaitable resolves to: None here,
// False there.
PyObject* close(PyObject* self) {
  return hand_over(close_awaitable(Ref::borrow(wrapped(self)), Py_None));
}

// `async with` awaits whatever __aenter__ returns, so self is wrapped in an awaitable that is
// already complete.
PyObject* aenter(PyObject* self) { return hand_over(ready_awaitable(Ref::borrow(self))); }

// The three exception arguments are bound only to check the call; their values are not used, so
// closing is the same whether or not the block raised.
PyObject* aexit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kAexitSig, a, b)) return nullptr;
  return hand_over(close_awaitable(Ref::borrow(wrapped(self)), Py_False));
}

// Reuses the wrapped client's repr. The -1 replaces each occurrence, so a text beginning "Client("
// comes out beginning "AsyncClient(", and "Client" further along changes too.
PyObject* async_repr(PyObject* self) {
  Ref text = Ref::steal(PyObject_Repr(wrapped(self)));
  if (!text) return nullptr;
  if (!PyUnicode_Check(text.get())) {
    raise_cast_error(text.get(), "str");
    return nullptr;
  }
  Ref from = to_str("Client");
  Ref to = to_str("AsyncClient");
  if (!from || !to) return nullptr;
  return PyUnicode_Replace(text.get(), from.get(), to.get(), -1);
}

// Gives a new reference, or null with the Python error left pending for the caller to clear or
// pass on.
PyObject* lookup(PyObject* o, PyObject* name) { return PyObject_GetAttr(o, name); }

// The type's own attributes come first, so connect, close and the special methods never reach the
// wrapped client. Only a missing attribute leads on to the forwarding below; another error is
// passed to the caller as it is.
PyObject* async_getattr(PyObject* self, PyObject* name) {
  if (PyObject* found = PyObject_GenericGetAttr(self, name)) return found;
  if (!clear_missing_attribute()) return nullptr;
  auto text = arg::text(name, "name");
  if (!text) return nullptr;
  const std::string_view n = *text;
  PyObject* client = wrapped(self);
  // The market-data view is asked first, then the flat-file namespace, then the client itself, and
  // the first hit wins. The pending error must be cleared between steps, since a further lookup
  // must not start with one set. A name found in none of them raises the error of the last lookup,
  // not the message at the end of this function.
  if (n.ends_with("_async")) {
    Ref view = Ref::steal(PyObject_GetAttrString(client, "market_data"));
    if (!view) return nullptr;
    if (PyObject* found = lookup(view.get(), name)) return found;
    if (!clear_missing_attribute()) return nullptr;
    Ref flat_files = Ref::steal(PyObject_GetAttrString(client, "flat_files"));
    if (flat_files) {
      if (PyObject* found = lookup(flat_files.get(), name)) return found;
      if (!clear_missing_attribute()) return nullptr;
    } else if (!clear_missing_attribute()) {  // else a client without the flat-file namespace
      return nullptr;
    }
    return lookup(client, name);
  }
  // The match is exact, and the stream view is fetched only for a listed name. A new streaming
  // method stays unreachable from AsyncClient until its name is added to the list and the array's
  // size raised.
  if (std::find(kStreamNames.begin(), kStreamNames.end(), n) != kStreamNames.end()) {
    Ref view = Ref::steal(PyObject_GetAttrString(client, "stream"));
    if (!view) return nullptr;
    return lookup(view.get(), name);
  }
  // These two are handed out as the client's own objects, so what is then looked up on them does
  // not pass through this filter.
  if (n == "streaming" || n == "flat_files") return lookup(client, name);
  // What the synchronous client has but this class hides ends here: "market_data" has no `_async`
  // ending and is not a stream name, so it is refused. As an AttributeError it makes hasattr()
  // false and lets getattr() use its default.
  raise_error(PyExc_AttributeError,
              fmt::format("AsyncClient surfaces only `*_async` market-data methods plus streaming "
                          "lifecycle helpers; `{}` is not on the async surface. Use `Client` for "
                          "the synchronous market-data methods.",
                          n));
  return nullptr;
}

// The instance size, the deallocator and wrapped() all assume the same WrappedClient layout and
// must be changed together.
ClassSpec async_client_spec() {
  ClassSpec spec;
  spec.name = "AsyncClient";
  spec.text_signature = kNewSig.text("AsyncClient");
  spec.basicsize = sizeof(Instance<WrappedClient>);
  spec.dealloc = &dealloc<WrappedClient>;
  // This slot receives every attribute access on an instance, the methods listed below included,
  // which is why async_getattr has to begin with the generic lookup.
  spec.slots = {slot(Py_tp_new, &tramp::new_<async_new>),
                slot(Py_tp_repr, &tramp::unary<async_repr>),
                slot(Py_tp_getattro, &tramp::binary<async_getattr>)};
  // The constructors are static methods and get no class argument, so calling one through a
  // subclass still makes a plain AsyncClient.
  spec.methods = {
      static_method<&connect>(
          "connect", kConnectSig,
          "Awaitable constructor: yields a connected AsyncClient without stalling the running "
          "event loop; the login and the channel set-up run off the loop. The preferred way to "
          "build one inside a coroutine:\n\n"
          "    client = await AsyncClient.connect(creds, config)\n\n"
          "The synchronous constructor remains available outside a running loop."),
      static_method<&from_file>(
          "from_file", kFromFileSig,
          "Convenience constructor: `AsyncClient.from_file(\"creds.txt\")`. The optional "
          "`config` defaults to `Config.production()`."),
      static_method<&connect_from_file>(
          "connect_from_file", kConnectFromFileSig,
          "Awaitable file constructor: loads the credentials from a two-line file (line 1 the "
          "e-mail, line 2 the password) and connects off the event loop; without `config` it "
          "uses the production settings."),
      noargs_method<&close>(
          "close",
          "Closes the client deterministically (stops streaming if live, drains the consumer, "
          "releases the callback). Awaitable: the blocking stop and drain run on a blocking "
          "worker, never on the event-loop thread. Prefer `async with` right after awaiting "
          "`connect`."),
      noargs_method<&aenter>("__aenter__", "Async context-manager entry: returns ``self``."),
      method<&aexit>("__aexit__", kAexitSig,
                     "Closes the client on a blocking worker and resolves to False, so an "
                     "exception raised in the body of the `async with` block is not swallowed."),
  };
  return spec;
}

}  // namespace

// The cell is a function-local static, so it is initialised once, on first use and thread-safely,
// and later callers get that same cell.
TypeCell& async_client_type() {
  static TypeCell cell(&async_client_spec);
  return cell;
}

}  // namespace velqor::py
