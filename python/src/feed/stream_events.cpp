/*
 * Turns the core's stream events into the objects a Python callback or batch receives. The table
 * kEventClasses drives it: for each row a class is described at compile time, with getters and a
 * repr that read the C++ value held in the object. An event reaches Python either through
 * event_to_py, which makes a new object with its own copy, or through EventObjects, which reuses
 * one object per data kind and points it at the event in hand. For the second path, take and
 * settle must alternate: take before the callback, settle after it and while the event still
 * lives. The splice's private functions build the same classes from historical rows, and
 * registration publishes the classes and their union.
 */
#include "feed/stream_events.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "core/strelq/event_table.hpp"
#include "core/util/text.hpp"

namespace velqor::py {
namespace {

using strelq::AttrType;
using strelq::AttrValue;
using strelq::EventAttribute;
using strelq::EventClassRow;
using strelq::kEventClasses;
using strelq::StreamEvent;
using ContractPtr = std::shared_ptr<const types::Contract>;

constexpr std::size_t kClassCount = kEventClasses.size();
// ContractRef is addressed by position, not looked up by name as HistoryFailed is below, so its
// row has to stay first in kEventClasses.
constexpr std::size_t kContractRefIndex = 0;
// Searches the table at compile time. A missing row gives kClassCount, one past the last valid
// index, which the assertion below turns into a build error rather than a wrong class.
constexpr std::size_t kHistoryFailedIndex = [] {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    if (kEventClasses[i].name == "HistoryFailed") return i;
  }
  return kClassCount;
}();
static_assert(kHistoryFailedIndex < kClassCount);

// An event object's value. An object EventObjects hands out again points at the event of the
// call in hand (`lent`), which lives as long as the call does, and copies it only where someone
// kept the object past the call (EventObjects::settle); every other object holds its own copy.
struct EventValue {
  // While `lent` is set this copy may be of an earlier event, so it must not be read directly.
  StreamEvent event;
  // Set by EventObjects::take and cleared by settle; null means that `event` holds the value.
  const StreamEvent* lent = nullptr;

  // Code that reads an event object goes through here, so that a getter or repr works the same
  // during a call on a lent event and later on the object's own copy.
  const StreamEvent& get() const { return lent ? *lent : event; }
};
struct ContractRefValue {
  // Shares ownership of the event's contract: a ContractRef kept by the program stays valid after
  // its event object is gone, and no contract is copied.
  ContractPtr contract;
};
// A HistoryFailed's value (made by _hooks.history_failed, never from the feed).
struct HistoryFailedValue {
  Ref contract;  // a ContractRef
  Ref error;     // the library's exception
  // Attributes 2, 3 and 4 of the class map to elements 0, 1 and 2 here, since contract and error
  // come first.
  std::int64_t window[3];  // date, start_ms, end_ms
};

// The documentation of each class, by name.
struct ClassDoc {
  std::string_view name, doc;
};
// Looked up by name, so the order here is free. A name must match its row in kEventClasses
// exactly: a row without a text here stops the build at the assertion below.
constexpr ClassDoc kDocs[] = {
    {"ContractRef",
     "Streaming contract identifier. Surfaced on every decoded streaming data\nevent as "
     "`event.contract`.\n\nReads `symbol`, `sec_type` (a symbolic text such as STOCK or OPTION), "
     "`expiration` (YYYYMMDD), `right` (C, P or None) and `strike` (the option strike in "
     "dollars, the notation `Contract.option` takes, so it joins directly against the `strike` "
     "columns of historical rows) directly.\n\nThis read-only event payload is distinct from "
     "`Contract`, the class users build through `Contract.stock` and `Contract.option`."},
    {"Connected", "Streaming server connection ack (wire code 4). Carries no payload."},
    {"ContractAssigned",
     "Streaming server assigned a contract id. The `contract` payload carries the full resolved "
     "contract (root, sec_type, expiration / strike / right for options)."},
    {"Disconnected",
     "Streaming server disconnected the client (wire code 12). `reason` is the integer "
     "disconnect code; read the resolved reason-name field for the symbolic name."},
    {"HistoryFailed",
     "The history of a subscription that starts in the past (`subscribe(sub, since=...)`) "
     "could not be pulled: `error` is the library's exception saying why, `contract` the "
     "contract, `date`, `start_ms` and `end_ms` (milliseconds of the day, US-Eastern) the window "
     "that was not pulled. Delivered once, before the live events of the contract that were held "
     "meanwhile, which follow it; the callback's counterpart of the error that `batches()` "
     "raises. A gap that `fill_gaps=True` cannot fill is a warning, not this event. Not "
     "itself recorded."},
    {"IndexMarketValue",
     "Streaming index MarketValue tick (wire code 25, index contracts): `ms_of_day` and `date` "
     "as the feed sent them; `market_price` carries a small random offset applied before "
     "scaling (0.01 to 0.05 up or down for price types 1 to 8, none from type 9 on, never below "
     "one raw unit); an index has no bid/ask. Per-contract only (no full-stream variant)."},
    {"LoginSuccess",
     "Streaming login succeeded. `permissions` is the server's opaque bundle string — diagnostic "
     "metadata only; for feature gating use the Kaevel REST subscription tiers."},
    {"MarketClose", "Streaming market-close signal (wire code 32). Carries no payload."},
    {"MarketOpen", "Streaming market-open signal (wire code 30). Carries no payload."},
    {"MarketValue",
     "Streaming MarketValue tick (wire code 25). A calculated theoretical market value derived "
     "from the real-time bid/ask — `market_bid` / `market_ask` are the quote bid/ask after a "
     "size-imbalance + spread-aware nudge, `market_price` is their integer midpoint. "
     "Per-contract only (no full-stream variant)."},
    {"Ohlcvc", "Streaming OHLCVC bar."},
    {"OpenInterest", "Streaming OpenInterest tick."},
    {"ParseError", "Streaming protocol-level parse error."},
    {"Ping",
     "Streaming server heartbeat (wire code 10). The server emits PING frames (observed 1-byte "
     "payload `[0]`) the client heartbeat logic does not have to answer; payload preserved for "
     "diagnostics."},
    {"Quote", "Streaming Quote tick."},
    {"Reconnected",
     "Streaming auto-reconnect succeeded — connection is live again. Carries no payload."},
    {"ReconnectedServer",
     "Streaming server-side reconnect ack (wire code 13). Distinct from `Reconnected`, which the "
     "client emits from its auto-reconnect state machine once the new TLS session is "
     "authenticated."},
    {"Reconnecting",
     "Streaming auto-reconnect is about to attempt reconnection. Emitted before sleeping for "
     "`delay_ms` milliseconds. `attempt` is 1-based and saturates at the maximum 32-bit signed "
     "value if the reconnect loop exceeds 2^31 attempts."},
    {"ReconnectsExhausted",
     "Streaming auto-reconnect stopped without a user-initiated shutdown — terminal for the "
     "session. Emitted when the reconnect budget (attempt count or wall-clock envelope) is "
     "exhausted, a permanent disconnect reason short-circuits recovery, a manual policy declines "
     "to reconnect, or a custom policy returns no delay. `reason` is the integer disconnect code "
     "of the final drop; read the resolved reason-name field for the symbolic name. `attempts` "
     "is the number of consecutive reconnect attempts consumed before giving up (0 when no "
     "reconnect was attempted)."},
    {"RecordingBehind",
     "The feed's recording (`record()`) fell behind, so that a crash now would lose more than "
     "its last `flush_ms` of events: an event has waited longer than `flush_ms` to be written "
     "(`unwritten_ms`: how long, at least, the oldest one not yet written has waited; 0 when "
     "none had), or its queue was full and delivery waited for its writer (`waits` counts such "
     "waits so far in this recording). Nothing was dropped from it. Not itself recorded."},
    {"RecordingError",
     "The feed's recording (`record()`) ended because a write failed; the session goes on. "
     "`message` says what failed, where, and how many events were written; the recording's "
     "handle holds the same error as `error`. Not itself recorded."},
    {"ReqResponse",
     "Streaming subscription response (wire code 40). `result` is an integer status code "
     "(0=Subscribed, 1=Error, 2=MaxStreamsReached, 3=InvalidPerms)."},
    {"Restart",
     "Streaming server stream restart (wire code 31). The server restarts the stream without "
     "dropping the TCP connection; delta decode state should be cleared on receipt."},
    {"ServerError", "Streaming server-error message (wire code 11)."},
    {"Trade", "Streaming Trade tick."},
    {"UnknownControl",
     "Streaming control variant the SDK does not yet recognise. Surfaced when a newer protocol "
     "revision adds a control event this build predates — keep dispatch logic "
     "forward-compatible by handling this variant. Carries no payload."},
    {"UnknownFrame",
     "Streaming server sent a frame with an unrecognised wire code. Raw bytes preserved for "
     "diagnostics / upstream bug reports."},
};

// Returns an empty text for an unknown name, which every_class_documented takes as missing. An
// entry with an empty text therefore counts as undocumented too.
constexpr std::string_view doc_of(std::string_view name) {
  for (const ClassDoc& d : kDocs) {
    if (d.name == name) return d.doc;
  }
  return {};
}

constexpr bool every_class_documented() {
  for (const EventClassRow& row : kEventClasses) {
    if (doc_of(row.name).empty()) return false;
  }
  return true;
}
static_assert(every_class_documented(), "an event class without documentation");

// The class index of each StreamEvent alternative (kClassCount for Empty).
constexpr auto kClassOfAlternative = [] {
  // The table goes from class to alternative; this inverts it, so that event_to_py finds the class
  // by one array read. Filling with kClassCount first matters: a zero left in place would read as
  // class 0, ContractRef.
  std::array<std::size_t, std::variant_size_v<StreamEvent>> out{};
  out.fill(kClassCount);
  for (std::size_t i = 0; i < kClassCount; ++i) {
    // Rows without an alternative belong to classes that no StreamEvent converts to, and they are
    // left out of the map.
    if (kEventClasses[i].alternative) out[*kEventClasses[i].alternative] = i;
  }
  return out;
}();

constexpr bool every_event_has_a_class() {
  // Starts at 1 because alternative 0 is Empty, which has no class on purpose. A new alternative
  // added to StreamEvent without a table row fails the build here.
  for (std::size_t a = 1; a < kClassOfAlternative.size(); ++a) {
    if (kClassOfAlternative[a] == kClassCount) return false;
  }
  return true;
}
static_assert(every_event_has_a_class(), "a stream event without a Python class");

// EventObjects assigns a data event in place of another of its kind.
template <std::size_t... I>
constexpr bool data_events_assign_nothrow(std::index_sequence<I...>) {
  return (std::is_nothrow_copy_assignable_v<std::variant_alternative_t<I + 1, StreamEvent>> &&
          ...);
}
static_assert(
    data_events_assign_nothrow(std::make_index_sequence<strelq::kFirstControlEvent - 1>{}),
    "a data event whose assignment may throw");

// Declared ahead of its definition because create_contract_ref needs it, while the cells behind it
// need the getters and reprs defined in between.
TypeCell& class_cell(std::size_t index);

// --- ContractRef ----------------------------------------------------------------------------

std::optional<std::string_view> right_text(const types::Contract& c) {
  // Three cases: unset is a contract without a right (None in Python), true is a call ("C"), false
  // is a put ("P").
  if (!c.is_call) return std::nullopt;
  return *c.is_call ? std::string_view("C") : std::string_view("P");
}

// Makes a new object for each read of `event.contract`, so two reads give distinct objects that
// share one contract.
PyResult<Ref> create_contract_ref(const ContractPtr& contract) {
  return create_object(class_cell(kContractRefIndex), ContractRefValue{contract});
}

// The value of ContractRef attribute `index` (the order of kContractRefAttrs).
AttrValue contract_attr(const types::Contract& c, std::size_t index) {
  // The case numbers are the positions in kContractRefAttrs, which also supplies each attribute's
  // name and type. Reordering that table without this switch would put values under the wrong
  // names.
  switch (index) {
    case 0:
      return c.symbol_text();
    case 1:
      return types::sec_type_name(c.sec_type);
    case 2:
      if (c.expiration) return static_cast<std::int64_t>(*c.expiration);
      return std::monostate{};
    case 3:
      if (auto r = right_text(c)) return *r;
      return std::monostate{};
    case 4:
      // The strike is stored in thousandths of a dollar: 150500 reads as 150.5 here, while case 5
      // hands out the integer 150500 itself.
      if (c.strike_thousandths) return static_cast<double>(*c.strike_thousandths) / 1000.0;
      return std::monostate{};
    case 5:
      if (c.strike_thousandths) return static_cast<std::int64_t>(*c.strike_thousandths);
      return std::monostate{};
  }
  return std::monostate{};
}

// --- values to Python -----------------------------------------------------------------------

PyResult<Ref> to_python(const AttrValue& v, AttrType type) {
  // One overload per alternative of AttrValue. The attribute's type is needed because a bool
  // travels as an int64 and only the type tells the two apart: 1 becomes True for AttrType::Bool
  // and the int 1 otherwise.
  struct Visitor {
    AttrType type;
    PyResult<Ref> operator()(std::monostate) const { return Ref::borrow(Py_None); }
    PyResult<Ref> operator()(std::int64_t i) const {
      if (type == AttrType::Bool) return checked(PyBool_FromLong(i != 0 ? 1 : 0));
      return checked(PyLong_FromLongLong(i));
    }
    PyResult<Ref> operator()(std::uint64_t u) const {
      return checked(PyLong_FromUnsignedLongLong(u));
    }
    PyResult<Ref> operator()(double d) const { return checked(PyFloat_FromDouble(d)); }
    PyResult<Ref> operator()(std::string_view s) const {
      Ref r = to_str(s);
      if (!r) return raised();
      return r;
    }
    PyResult<Ref> operator()(std::span<const std::uint8_t> b) const {
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
    }
    // event_attr turns contract attributes into ContractRef objects before it gets here, so
    // reaching this overload means a caller skipped that step. It raises instead of exposing the
    // pointer.
    PyResult<Ref> operator()(const types::Contract*) const {
      return std::unexpected(raise_panic("a contract value reached the plain conversion"));
    }
    // A null from these C API constructors means that the Python error is already set, so it is
    // passed on as it is; a result is a new reference, which the Ref takes over.
    static PyResult<Ref> checked(PyObject* o) {
      if (o == nullptr) return raised();
      return Ref::steal(o);
    }
  };
  return std::visit(Visitor{type}, v);
}

// With `keep_fraction` a whole number still looks like a float: a text of "150" becomes "150.0",
// while "150.5" stays. Infinity and NaN are left alone, since ".0" after them would make no sense.
std::string float_text(double d, bool keep_fraction) {
  std::string s = text::shortest_decimal(d);
  if (keep_fraction && std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Only integers, floats and texts have a form of their own; other alternatives, the unset one
// among them, print as None. `quoted` affects texts only and `keep_fraction` floats only.
void append_repr(std::string& out, const AttrValue& v, bool quoted, bool keep_fraction) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out += float_text(*d, keep_fraction);
  } else if (const auto* s = std::get_if<std::string_view>(&v)) {
    // The event texts escape NUL like any other control character.
    out += quoted ? text::quoted(*s, text::NulEscape::CodePoint) : std::string(*s);
  } else {
    out += "None";
  }
}

// --- event classes --------------------------------------------------------------------------

// The getter of one attribute; `closure` is its table row.
PyObject* event_attr(PyObject* self, void* closure) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> PyObject* {
    // The closure is the address of a row in the static attribute table, so it stays valid as long
    // as the class does. One getter thus serves the attributes of all event classes made from
    // StreamEvent.
    const auto* attr = static_cast<const EventAttribute*>(closure);
    const StreamEvent& e = value_of<EventValue>(self).get();
    if (attr->type == AttrType::Contract) {
      const strelq::ContractRef* c = strelq::event_contract(e);
      // Two ways to None: the event has no contract field, or it has one that holds no contract.
      if (c == nullptr || !*c) Py_RETURN_NONE;
      return hand_over(create_contract_ref(*c));
    }
    return hand_over(to_python(attr->get(e), attr->type));
  });
}

// Unlike event_attr, the closure here is the attribute's index itself cast to a pointer. It must
// be cast back and never dereferenced.
PyObject* contract_ref_attr(PyObject* self, void* closure) {
  gil::Entry entry(gil::Runs::OwnCodeOnly);
  return boundary([&]() -> PyObject* {
    const auto index = reinterpret_cast<std::uintptr_t>(closure);
    const ContractPtr& c = value_of<ContractRefValue>(self).contract;
    const AttrType type = strelq::detail::kContractRefAttrs[index].type;
    return hand_over(to_python(contract_attr(*c, index), type));
  });
}

// HistoryFailed's attributes, by their index in kHistoryFailedAttrs.
PyObject* history_failed_attr(PyObject* self, void* closure) {
  const auto index = reinterpret_cast<std::uintptr_t>(closure);
  const HistoryFailedValue& v = value_of<HistoryFailedValue>(self);
  // The getters return new references, so the exception and the contract stay owned by the event
  // as well.
  if (index == 0) return v.contract.clone().release();
  if (index == 1) return v.error.clone().release();
  return PyLong_FromLongLong(v.window[index - 2]);
}

// %R runs the exception's own repr, which may be Python code and may raise; the result is then
// null with that error set, which is what a repr slot must return.
PyObject* history_failed_repr(PyObject* self) {
  const HistoryFailedValue& v = value_of<HistoryFailedValue>(self);
  return PyUnicode_FromFormat("HistoryFailed(error=%R, date=%lld, start_ms=%lld, end_ms=%lld)",
                              v.error.get(), static_cast<long long>(v.window[0]),
                              static_cast<long long>(v.window[1]),
                              static_cast<long long>(v.window[2]));
}

// The kind depends on the class alone, so the object is not looked at. Making it a template on the
// row gives each class its own plain function pointer.
template <std::size_t I>
PyObject* kind_of(PyObject*) {
  return to_str(kEventClasses[I].kind).release();
}

// Prints the class name and the attributes marked `in_repr`, in table order, as in Name(a=1, b=2).
template <std::size_t I>
PyObject* event_repr(PyObject* self) {
  const EventClassRow& row = kEventClasses[I];
  const StreamEvent& e = value_of<EventValue>(self).get();
  std::string out(row.name);
  out += '(';
  // Tracks the first attribute printed, not the first in the table: rows may be skipped before it,
  // so an index test would leave a stray comma at the start.
  bool first = true;
  for (const EventAttribute& a : row.attributes) {
    if (!a.in_repr) continue;
    if (!first) out += ", ";
    first = false;
    out += a.name;
    out += '=';
    append_repr(out, a.get(e), a.quoted, false);
  }
  out += ')';
  return to_str(out).release();
}

// Optional fields print as None or Some(value). A strike of 150000 thousandths gives Some(150.0),
// as `keep_fraction` is set for them; the program sees plain values, without Some, when it reads
// the attributes.
PyObject* contract_ref_repr(PyObject* self) {
  const types::Contract& c = *value_of<ContractRefValue>(self).contract;
  std::string out = "ContractRef(";
  const auto& attrs = strelq::detail::kContractRefAttrs;
  for (std::size_t i = 0; i < std::size(attrs); ++i) {
    if (i) out += ", ";
    out += attrs[i].name;
    out += '=';
    const AttrValue v = contract_attr(c, i);
    if (i < 2) {  // symbol and sec_type are always there
      append_repr(out, v, true, false);
    } else if (std::holds_alternative<std::monostate>(v)) {
      out += "None";
    } else {
      out += "Some(";
      append_repr(out, v, attrs[i].quoted, true);
      out += ')';
    }
  }
  out += ')';
  return to_str(out).release();
}

// Must equal the attribute's name in the event table: event_class_spec compares against it to
// choose the documentation and to add `__dir__`, and event_dir to drop the name.
constexpr std::string_view kFromHistory = "from_history";
constexpr const char* kFromHistoryDoc =
    "True for an event a subscription that starts in the past made from the historical "
    "service's rows (`subscribe(sub, since=...)`); False for every live event.";

// dir() of a Trade or a Quote leaves `from_history` out: it is no stored field of the feed's
// events (a recording has no column of it, every recorded event being live), and what lists an
// event's fields (a recording's checks, a program's) lists those alone. Reading it works as
// any attribute's does.
PyObject* event_dir(PyObject* self) {
  // Takes `__dir__` from `object` itself. Looking it up on `self` would find this very function
  // and recurse without end.
  Ref base = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dir__"));
  if (!base) return nullptr;
  Ref names = Ref::steal(PyObject_CallFunctionObjArgs(base.get(), self, nullptr));
  if (!names) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  Ref iter = Ref::steal(PyObject_GetIter(names.get()));
  if (!iter) return nullptr;
  Ref skip = to_str(kFromHistory);
  if (!skip) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(iter.get()))) {
    // The comparison has three results: 1 for the name to skip, 0 for one to keep, and -1 for an
    // error, which ends the listing.
    const int same = PyObject_RichCompareBool(name.get(), skip.get(), Py_EQ);
    if (same < 0) return nullptr;
    if (!same && PyList_Append(out.get(), name.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on an error; only this check tells a finished
  // list from a broken one.
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// Describes the class of row I. There are three layouts, for ContractRef, HistoryFailed and the
// events that wrap a StreamEvent; the getters, the repr and the dealloc of a branch must all name
// the value type that its basicsize is computed from, as each reads the object's memory as that
// type.
template <std::size_t I>
ClassSpec event_class_spec() {
  const EventClassRow& row = kEventClasses[I];
  ClassSpec spec;
  spec.name = std::string(row.name);
  spec.doc = std::string(doc_of(row.name));
  if constexpr (I == kContractRefIndex) {
    spec.basicsize = sizeof(Instance<ContractRefValue>);
    spec.dealloc = &dealloc<ContractRefValue, gil::Runs::OwnCodeOnly>;
    spec.slots = {slot(Py_tp_repr, &tramp::unary<contract_ref_repr>)};
    for (std::size_t i = 0; i < row.attributes.size(); ++i) {
      // Passes the index as the closure, in the form contract_ref_attr expects. No `kind` is added
      // in this branch: a ContractRef is a part of an event, not an event.
      spec.properties.push_back({std::string(row.attributes[i].name), &contract_ref_attr, nullptr,
                                 "", reinterpret_cast<void*>(i)});
    }
  } else if constexpr (I == kHistoryFailedIndex) {
    spec.basicsize = sizeof(Instance<HistoryFailedValue>);
    // Releasing this value drops references to Python objects, an exception among them, and that
    // can run arbitrary Python code; so this dealloc does not carry the OwnCodeOnly mark of the
    // other two.
    spec.dealloc = &dealloc<HistoryFailedValue>;
    spec.slots = {slot(Py_tp_repr, &history_failed_repr)};
    for (std::size_t i = 0; i < row.attributes.size(); ++i) {
      spec.properties.push_back({std::string(row.attributes[i].name), &history_failed_attr,
                                 nullptr, "", reinterpret_cast<void*>(i)});
    }
    spec.properties.push_back({"kind", &tramp::get<kind_of<I>>, nullptr,
                               "The event's kind as a lower-case text.", nullptr});
  } else {
    spec.basicsize = sizeof(Instance<EventValue>);
    spec.dealloc = &dealloc<EventValue, gil::Runs::OwnCodeOnly>;
    spec.slots = {slot(Py_tp_repr, &tramp::unary<event_repr<I>>)};
    // Has to iterate by reference: the address of `a` becomes the getter's closure, and the
    // address of a loop copy would dangle as soon as the iteration ended.
    for (const EventAttribute& a : row.attributes) {
      const bool from_history = a.name == kFromHistory;
      spec.properties.push_back({std::string(a.name), &event_attr, nullptr,
                                 from_history ? kFromHistoryDoc : "",
                                 const_cast<EventAttribute*>(&a)});
      // Only classes whose row has this attribute get their own `__dir__`; the others keep the one
      // they inherit.
      if (from_history) {
        spec.methods.push_back(noargs_method<&event_dir>(
            "__dir__", "The event's attributes, `from_history` left out (it reads as any)."));
      }
    }
    spec.properties.push_back({"kind", &tramp::get<kind_of<I>>, nullptr,
                               "The event's kind as a lower-case text.", nullptr});
  }
  return spec;
}

// Expands the indices so that cell i describes row i, which is what lets a class index serve for
// both. The cells are static, so the pointers returned stay valid for the rest of the process.
template <std::size_t... I>
std::array<TypeCell*, kClassCount> make_cells(std::index_sequence<I...>) {
  // A std::array: a plain array's destructor is registered without its object, as an exit
  // handler is (python/src/binding/static_destructors.cpp).
  static std::array<TypeCell, sizeof...(I)> cells{TypeCell(&event_class_spec<I>)...};
  return {&cells[I]...};
}

// Built at the first call, so no other static object's initialization order matters, and the
// language makes concurrent first calls wait for one initialization.
const std::array<TypeCell*, kClassCount>& cells() {
  static const auto all = make_cells(std::make_index_sequence<kClassCount>{});
  return all;
}

// The index is not checked. Callers that get it from kClassOfAlternative must rule out kClassCount
// first, as event_to_py does.
TypeCell& class_cell(std::size_t index) { return *cells()[index]; }

}  // namespace

PyResult<Ref> event_to_py(const StreamEvent& event) {
  const std::size_t index = kClassOfAlternative[event.index()];
  if (index == kClassCount) {
    return std::unexpected(raise_panic("an Empty event reached the Python conversion"));
  }
  // The object gets its own copy of the event with `lent` left null, so it does not depend on how
  // long the caller's event lives.
  return create_object(class_cell(index), EventValue{event});
}

// Keeps one object per data kind. The first Trade makes an object and keeps it; if the callback
// let go of it, its count is back to 1 and the next Trade reuses it; if the program stored it, the
// count is at least 2, a new object takes its place, and the stored one keeps its value. The
// caller should drop the returned reference before settle, which otherwise takes the object as
// kept and copies the event needlessly.
PyResult<Ref> EventObjects::take(const StreamEvent& event) {
  // Cleared first, so that a settle after a control event or a newly made object has nothing to
  // do. It also forgets an object still lent, which is why settle must come before the next take.
  lent_ = nullptr;
  if (!strelq::is_data_event(event)) return event_to_py(event);
  // Data events start at alternative 1, so alternative 1 uses slot 0. Control events have returned
  // above and have no slot.
  Ref& kept = kept_[event.index() - 1];
  // A count of 1 means that this slot holds the sole reference, so no Python code can see the
  // object change. The test relies on the interpreter lock being held.
  if (kept && Py_REFCNT(kept.get()) == 1) {
    // Nothing is copied: neither the fields nor the contract, whose count the I/O thread keeps
    // changing on its own core (DESIGN.md, "Delivering the feed's events").
    value_of<EventValue>(kept.get()).lent = &event;
    // A plain pointer without a reference of its own: the slot in `kept_` keeps the object alive
    // until settle.
    lent_ = kept.get();
    return kept.clone();
  }
  auto made = event_to_py(event);
  // Replaces the kept object only on success; on a failure the old one stays and the error goes to
  // the caller.
  if (made) kept = made->clone();
  return made;
}

void EventObjects::settle() noexcept {
  // Takes the pointer and clears it in one step, so a second settle does nothing.
  PyObject* obj = std::exchange(lent_, nullptr);
  if (obj == nullptr) return;
  // The slot is chosen by the event's alternative, so the object's own copy and the lent event are
  // of the same kind, and the assignment below replaces one data event by another of its type.
  EventValue& v = value_of<EventValue>(obj);
  // Kept past the call: it copies its event while that still lives. The assignment cannot throw.
  if (Py_REFCNT(obj) != 1) v.event = *v.lent;
  // Not left pointing at a slot the I/O thread will reuse, kept or not.
  v.lent = nullptr;
}

// An event that cannot be converted is reported as unraisable and left out, so the list can be
// shorter than the input; order is kept. A failure of the list itself ends the call with the
// error.
PyResult<Ref> events_to_python(std::span<const StreamEvent> events) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return raised();
  for (const StreamEvent& e : events) {
    auto obj = event_to_py(e);
    if (!obj) {
      PyErr_WriteUnraisable(nullptr);
      continue;
    }
    if (PyList_Append(list.get(), obj->get()) < 0) return raised();
  }
  return list;
}

namespace {

// --- events made from history rows ------------------------------------------------------------

constexpr Param kHistoryEventsParams[] = {{"template"}, {"rows"}};
constexpr Signature kHistoryEventsSig{"history_events", kHistoryEventsParams};

// A cell of a history row as the event's field: an int, or a float for the prices.
template <class T>
PyResult<T> cell_of(PyObject* row, Py_ssize_t i) {
  // A borrowed reference, valid while `row` is. The index is in range because history_events
  // checks the width before any cell is read.
  PyObject* item = PyTuple_GetItem(row, i);
  if constexpr (std::is_same_v<T, double>) {
    const double d = PyFloat_AsDouble(item);
    // -1.0 is also a legal value, so it counts as a failure only together with a pending error;
    // the integer branch does the same with -1.
    if (d == -1.0 && PyErr_Occurred()) return raised();
    return d;
  } else {
    const long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) return raised();
    return static_cast<T>(v);
  }
}

template <class E>
PyStatus fill_from_row(E& e, PyObject* row) {
  bool ok = true;
  // After the first bad cell the remaining calls do nothing, so no further conversion runs with a
  // Python error pending. The target field's type picks the conversion: a double field reads a
  // float, the others an integer.
  auto put = [&](auto& field, Py_ssize_t i) {
    if (!ok) return;
    auto v = cell_of<std::remove_reference_t<decltype(field)>>(row, i);
    if (!v) {
      ok = false;
      return;
    }
    field = *v;
  };
  if constexpr (std::is_same_v<E, strelq::events::Trade>) {
    // The numbers are the columns of a row and form the contract with the splice: 0 to 6 for a
    // Trade, 0 to 9 for a Quote below. A change here needs the same change in the widths of
    // history_events.
    put(e.ms_of_day, 0), put(e.sequence, 1), put(e.condition, 2), put(e.size, 3);
    put(e.exchange, 4), put(e.price, 5), put(e.date, 6);
  } else {
    put(e.ms_of_day, 0), put(e.bid_size, 1), put(e.bid_exchange, 2), put(e.bid, 3);
    put(e.bid_condition, 4), put(e.ask_size, 5), put(e.ask_exchange, 6), put(e.ask, 7);
    put(e.ask_condition, 8), put(e.date, 9);
  }
  if (!ok) return raised();
  e.received_at_ns = 0;  // never received live
  // Fields not set in this function, the contract among them, keep the values copied from the
  // template.
  e.from_history = true;
  return {};
}

// The splice's history (velqor-modules/_splice.py, DESIGN.md "History to the live edge"): a list
// of new events of the class of `template` (a live Trade or Quote of the contract, whose contract
// they share), one per row of `rows`, each a sequence of the event's stored fields in the class's
// order (a Trade's 7 from ms_of_day to date, a Quote's 10), each from_history.
PyObject* history_events(PyObject*, FastArgs a) {
  Bound<2> b{};
  if (!bind_args(kHistoryEventsSig, a, b)) return nullptr;
  PyObject* tmpl = b[0];
  const StreamEvent* base = nullptr;
  for (std::size_t alt : {strelq::detail::alt<strelq::events::Trade>(),
                          strelq::detail::alt<strelq::events::Quote>()}) {
    auto type = class_cell(kClassOfAlternative[alt]).get();
    if (!type) return nullptr;
    // Compares exact types, which makes the read of the object's memory as an EventValue valid.
    // Reading through get() also accepts a template that is still lent during a callback.
    if (Py_TYPE(tmpl) == *type) base = &value_of<EventValue>(tmpl).get();
  }
  if (base == nullptr) {
    PyErr_SetString(PyExc_TypeError, "history_events: the template must be a Trade or a Quote");
    return nullptr;
  }
  // The number of columns fill_from_row reads for each class.
  const Py_ssize_t width = std::holds_alternative<strelq::events::Trade>(*base) ? 7 : 10;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  Ref iter = Ref::steal(PyObject_GetIter(b[1]));
  if (!iter) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    // Accepts any iterable as a row and fixes it as a tuple, so its length cannot change between
    // the check and the reads.
    Ref row = Ref::steal(PySequence_Tuple(item.get()));
    if (!row) return nullptr;
    if (PyTuple_Size(row.get()) != width) {
      PyErr_Format(PyExc_ValueError, "history_events: a row of %zd fields, not %zd",
                   PyTuple_Size(row.get()), width);
      return nullptr;
    }
    // Starts from a copy of the template for each row, which shares its contract and leaves the
    // template itself untouched.
    StreamEvent e = *base;
    PyStatus filled = std::visit(
        [&](auto& ev) -> PyStatus {
          using E = std::remove_cvref_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, strelq::events::Trade> ||
                        std::is_same_v<E, strelq::events::Quote>) {
            // The visitor must compile for every alternative of StreamEvent, but only these two
            // occur, since `base` was taken from a Trade or a Quote.
            return fill_from_row(ev, row.get());
          } else {
            return {};
          }
        },
        e);
    // One bad row fails the whole call and the events made so far are released, unlike
    // events_to_python, which skips. The splice gets the full history or an error.
    if (!filled) return nullptr;
    auto obj = event_to_py(e);
    if (!obj) return nullptr;
    if (PyList_Append(list.get(), obj->get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

constexpr Param kHistoryFailedParams[] = {
    {"contract"}, {"error"}, {"date"}, {"start_ms"}, {"end_ms"}};
constexpr Signature kHistoryFailedSig{"history_failed", kHistoryFailedParams};

// The splice's HistoryFailed event: `contract` a ContractRef, `error` the library's exception,
// then the window (DESIGN.md "History to the live edge").
PyObject* history_failed(PyObject*, FastArgs a) {
  Bound<5> b{};
  if (!bind_args(kHistoryFailedSig, a, b)) return nullptr;
  auto ref_type = class_cell(kContractRefIndex).get();
  if (!ref_type) return nullptr;
  // The exact type test guarantees a real ContractRef, and the second test refuses an exception
  // class passed in place of an instance.
  if (Py_TYPE(b[0]) != *ref_type || !PyExceptionInstance_Check(b[1])) {
    PyErr_SetString(PyExc_TypeError,
                    "history_failed: a ContractRef and an exception instance are needed");
    return nullptr;
  }
  HistoryFailedValue v{Ref::borrow(b[0]), Ref::borrow(b[1]), {}};
  for (int i = 0; i < 3; ++i) {
    // Arguments 2, 3 and 4 are date, start_ms and end_ms, stored as window[0] to window[2], the
    // order in which history_failed_attr and the repr read them.
    v.window[i] = PyLong_AsLongLong(b[2 + i]);
    if (v.window[i] == -1 && PyErr_Occurred()) return nullptr;
  }
  return hand_over(create_object(class_cell(kHistoryFailedIndex), std::move(v)));
}

}  // namespace

PyStatus publish_history_events(PyObject* module) {
  // Stops at the first function that cannot be published and passes its error on, so the second is
  // not tried.
  if (auto s = publish_function(module, function<&history_failed>(
          "history_failed", kHistoryFailedSig,
          "Private: the splice's HistoryFailed event of a pull that failed."));
      !s) {
    return s;
  }
  return publish_function(module, function<&history_events>(
      "history_events", kHistoryEventsSig,
      "Private: the splice's history rows as events of the template's class, from_history."));
}

PyStatus register_stream_event_classes(PyObject* module) {
  // Publishes every row, ContractRef and HistoryFailed included, before the union below is made
  // from the same cells.
  for (TypeCell* cell : cells()) {
    if (auto s = publish_class(module, *cell); !s) return s;
  }
  // `StreamEvent`: the union of the classes a callback is given (every row with a kind), a real
  // object so that annotations read at run time (typing.get_type_hints) find it, and isinstance
  // takes it.
  std::vector<PyObject*> classes;
  for (std::size_t i = 0; i < kClassCount; ++i) {
    // A row without a kind is no event, so it is published as a class but stays out of the union.
    if (kEventClasses[i].kind.empty()) continue;
    auto type = class_cell(i).get();
    if (!type) return raised();
    classes.push_back(reinterpret_cast<PyObject*>(*type));
  }
  Ref members = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(classes.size())));
  if (!members) return raised();
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // PyTuple_SetItem takes over the reference it is given, so each class gets a counted one of
    // its own, released into the tuple.
    PyTuple_SetItem(members.get(), static_cast<Py_ssize_t>(i), Ref::borrow(classes[i]).release());
  }
  Ref typing = Ref::steal(PyImport_ImportModule("typing"));
  if (!typing) return raised();
  Ref union_form = Ref::steal(PyObject_GetAttrString(typing.get(), "Union"));
  if (!union_form) return raised();
  // Subscripting with a tuple is what `typing.Union[A, B]` does in Python, so the members become
  // separate arguments of the union.
  Ref event_union = Ref::steal(PyObject_GetItem(union_form.get(), members.get()));
  if (!event_union) return raised();
  return publish(module, "StreamEvent", event_union.get());
}

}  // namespace velqor::py
