/*
 * Gives Python two value classes: a contract, and a subscription that ties a stream kind to a
 * contract or to a whole security type. Static factories check their arguments, build the core
 * record and wrap it in a Python object; the stream methods of a contract copy that record into a
 * new subscription. The getters, texts, hash and comparison read the wrapped record and never
 * change it. On the way back, the extract functions turn Python arguments into copies of the core
 * record for the subscribe calls. Throughout, a null pointer or an error result means that a
 * Python exception is already set, except where a CastFailure says otherwise.
 */
#include "values/contract.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "binding/args.hpp"
#include "core/dravoq/endpoints/option_contract.hpp"
#include "core/util/name_table.hpp"
#include "core/util/text.hpp"
#include "values/coerce.hpp"
#include "values/fluent.hpp"
#include "values/hash.hpp"

namespace velqor::py {
namespace {

using strelq::FullStreamKind;
using strelq::Subscription;
using strelq::SubscriptionKind;
using types::Contract;
using types::SecType;

// Gives a reference to the record that belongs to the Python object, not a copy. It is good only
// while that object is alive, so whatever must outlive the call has to be copied.
const Contract& contract_of(PyObject* self) { return value_of<Contract>(self); }
const Subscription& subscription_of(PyObject* self) { return value_of<Subscription>(self); }

// --- Contract ---------------------------------------------------------------------------------

constexpr Param kSymbolParams[] = {{"symbol"}};
// A signature is used twice, to bind the arguments of a call and to register the method, so both
// follow one definition. It is also a template argument by reference, which requires an object
// with static storage like this one.
constexpr Signature kStockSig{"Contract.stock", kSymbolParams};
constexpr Signature kIndexSig{"Contract.index", kSymbolParams};
// The order here fixes the indexes used in option_contract: b[0] is the symbol, b[1] the
// expiration, b[2] the strike and b[3] the right. Moving an entry means changing those indexes
// too.
constexpr Param kOptionParams[] = {
    {"symbol"}, {"expiration", true}, {"strike", true}, {"right", true}};
constexpr Signature kOptionSig{"Contract.option", kOptionParams};

// Takes the contract by value and moves it into the new object, so callers can pass a temporary or
// let a copy be made.
PyObject* wrap(Contract c) {
  auto obj = create_contract_object(std::move(c));
  return hand_over(std::move(obj));
}

// The signature and the security type are template parameters because a method table holds plain
// function pointers, which cannot carry data. Each factory is therefore its own instantiation:
// kStockSig with SecType::Stock makes "AAPL STOCK".
template <const Signature& Sig, SecType Type>
PyObject* plain_contract(PyObject*, FastArgs a) {
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto symbol = arg::text(b[0], "symbol");
  if (!symbol) return nullptr;
  // The text is copied into a string of its own, so the contract does not depend on the Python
  // argument. Copies of the contract share that string through the pointer, which is why it is
  // const. The three empty members are the option fields, which a stock or an index does not have.
  return wrap(Contract{std::make_shared<const std::string>(*symbol), Type, {}, {}, {}});
}

// Arguments are converted from left to right and the first failure ends the call, so with a bad
// strike and a bad right only the strike is reported. The checks on the values themselves come
// last, in make_option_contract.
PyObject* option_contract(PyObject*, FastArgs a) {
  Bound<4> b;
  if (!bind_args(kOptionSig, a, b)) return nullptr;
  auto symbol = arg::text(b[0], "symbol");
  if (!symbol) return nullptr;
  auto expiration = arg::text(b[1], "expiration");
  if (!expiration) return nullptr;
  // Accepts a number or a text and passes it on as text, so 550, 550.0 and "550" reach the
  // contract builder by the same route.
  auto strike = coerce_strike_arg(b[2]);
  if (!strike) {
    // The coercion is not told which parameter it works on, so the name is added to the pending
    // exception afterwards. arg::text above gets the name as an argument and needs no such step.
    add_param_note("strike");
    return nullptr;
  }
  auto right = coerce_str_or_enum_arg(b[3]);
  if (!right) {
    add_param_note("right");
    return nullptr;
  }
  auto made = endpoints::make_option_contract(*symbol, *expiration, strike->text(), *right);
  if (!made) {
    // The core reports a plain error value, not a Python exception. It has to be turned into one
    // here, because returning null with no exception set makes Python raise SystemError.
    raise_error(PyExc_ValueError, made.error().display());
    return nullptr;
  }
  return wrap(std::move(*made));
}

// One instantiation per stream kind, again because a method table entry cannot carry the kind as
// data. The result is a separate object, so the subscription stays usable after the Python
// contract is gone.
template <SubscriptionKind Kind>
PyObject* bind_kind(PyObject* self) {
  auto obj = create_subscription_object(Subscription::per_contract(Kind, contract_of(self)));
  return hand_over(std::move(obj));
}

PyObject* contract_symbol(PyObject* self) {
  return to_str(contract_of(self).symbol_text()).release();
}
PyObject* contract_sec_type(PyObject* self) {
  return to_str(types::sec_type_name(contract_of(self).sec_type)).release();
}
PyObject* contract_expiration(PyObject* self) {
  const auto& e = contract_of(self).expiration;
  if (!e) Py_RETURN_NONE;
  // The date is one integer with the digits of YYYYMMDD: 18 December 2026 is 20261218.
  return PyLong_FromLong(*e);
}
PyObject* contract_strike(PyObject* self) {
  const auto& s = contract_of(self).strike_thousandths;
  if (!s) Py_RETURN_NONE;
  // Strikes are held as whole thousandths of a dollar, which keeps equality and hashing exact. The
  // divisor must be a double: 2500 gives 2.5, where integer division would give 2.
  return PyFloat_FromDouble(*s / 1000.0);
}
PyObject* contract_right(PyObject* self) {
  const auto& c = contract_of(self).is_call;
  // Tests whether a right is present, not which one it is. A put holds the value false, so it
  // passes this line and gives "P"; only a contract without a right gives None.
  if (!c) Py_RETURN_NONE;
  return to_str(*c ? "C" : "P").release();
}

PyObject* contract_str(PyObject* self) {
  return to_str(contract_text_form(contract_of(self))).release();
}
PyObject* contract_repr(PyObject* self) {
  return to_str(fmt::format("Contract({})", contract_text_form(contract_of(self)))).release();
}

// Writes the low bytes of v, least significant first, whatever the byte order of the machine. With
// v = 258 and 4 bytes it appends 02 01 00 00.
void append_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The symbol, 0xFF, the security-type code, then each optional field as a presence word and
// its value: equal contracts hash equally, in every process.
Py_hash_t contract_hash(PyObject* self) {
  const Contract& c = contract_of(self);
  std::string bytes(c.symbol_text());
  // The byte 0xFF never occurs in UTF-8 text, so it marks the end of the symbol without doubt, and
  // symbols of different length cannot run into the fields that follow.
  bytes += '\xff';
  append_le(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.sec_type)), 4);
  auto optional_int = [&](const std::optional<std::int32_t>& v) {
    // The presence word is written for a missing value too, so a missing expiration and an
    // expiration of 0 give different bytes. A stock "AAPL" takes 4 + 1 + 4 + 3 * 8 = 33 bytes; a
    // full option on "SPY" takes 3 + 1 + 4 + 12 + 9 + 12 = 41.
    append_le(bytes, v ? 1 : 0, 8);
    if (v) append_le(bytes, static_cast<std::uint32_t>(*v), 4);
  };
  optional_int(c.expiration);
  append_le(bytes, c.is_call ? 1 : 0, 8);
  if (c.is_call) append_le(bytes, *c.is_call ? 1 : 0, 1);
  optional_int(c.strike_thousandths);
  // Every field that goes into the bytes must also count in the == of Contract. Otherwise two
  // equal contracts could hash differently, and dicts and sets would lose them.
  return value_hash(bytes);
}

PyObject* contract_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // Not-equal is worked out as the opposite of equal, through the general comparison, which also
    // asks the other operand. For a contract and the number 5 neither side knows the answer,
    // Python falls back to identity, equality is False and != gives True.
    Ref eq = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!eq) return nullptr;
    // NotImplemented is a signal to the interpreter and not a truth value, so it is passed on
    // before the truth test.
    if (eq.get() == Py_NotImplemented) return eq.release();
    const int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return Ref::borrow(truth ? Py_False : Py_True).release();
  }
  auto o = downcast<Contract>(other, contract_type());
  if (!o) {
    // A cast can fail in two ways. If an exception is pending it must go up; if the other object
    // is simply of another type, NotImplemented lets Python try that object's own comparison.
    if (o.error().already_raised) return nullptr;
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Contracts have no order, so <, <=, > and >= between two of them end in a TypeError from
  // Python.
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  return Ref::borrow(contract_of(self) == **o ? Py_True : Py_False).release();
}

ClassSpec contract_spec() {
  ClassSpec spec;
  spec.name = "Contract";
  spec.doc =
      "Fluent contract identifier exposed to Python.\n\n"
      "    Contract.stock(\"AAPL\")\n"
      "    Contract.option(\"SPY\", expiration=\"20261218\", strike=550, right=\"C\")";
  spec.basicsize = sizeof(Instance<Contract>);
  spec.dealloc = &dealloc<Contract>;
  // Comparison and hash belong together: Python makes a class unhashable when it defines the first
  // without the second.
  spec.slots = {slot(Py_tp_richcompare, &tramp::richcompare<contract_richcompare>),
                slot(Py_tp_hash, &tramp::hash<contract_hash>),
                slot(Py_tp_str, &tramp::unary<contract_str>),
                slot(Py_tp_repr, &tramp::unary<contract_repr>)};
  spec.methods = {
      static_method<&plain_contract<kStockSig, SecType::Stock>>(
          "stock", kStockSig, "A stock contract of the symbol (taken as given)."),
      static_method<&plain_contract<kIndexSig, SecType::Index>>(
          "index", kIndexSig, "An index contract of the symbol (taken as given)."),
      static_method<&option_contract>(
          "option", kOptionSig,
          "An option contract. `expiration` is YYYYMMDD or YYYY-MM-DD; `strike` is in dollars "
          "(an int, a float or a text: 550, 550.0 and \"550\" are the same); `right` is call or "
          "put (\"C\", \"P\", \"call\", \"put\", any case, or Right.CALL / Right.PUT). An invalid "
          "value raises ValueError."),
      noargs_method<&bind_kind<SubscriptionKind::Quote>>("quote",
                                                         "The quote stream of this contract."),
      noargs_method<&bind_kind<SubscriptionKind::Trade>>("trade",
                                                         "The trade stream of this contract."),
      noargs_method<&bind_kind<SubscriptionKind::OpenInterest>>(
          "open_interest", "The open-interest stream of this contract."),
      noargs_method<&bind_kind<SubscriptionKind::MarketValue>>(
          "market_value", "The market-value stream of this contract."),
  };
  // The null in each row is the setter. Without one, assigning to the property raises
  // AttributeError, which keeps the value, and with it the hash, fixed.
  spec.properties = {
      {"symbol", &tramp::get<contract_symbol>, nullptr, "The root symbol."},
      {"sec_type", &tramp::get<contract_sec_type>, nullptr,
       "The security type: \"STOCK\", \"OPTION\", \"INDEX\", \"RATE\" or \"UNKNOWN\"."},
      {"expiration", &tramp::get<contract_expiration>, nullptr,
       "The expiration as YYYYMMDD, or None."},
      {"strike", &tramp::get<contract_strike>, nullptr, "The strike in dollars, or None."},
      {"right", &tramp::get<contract_right>, nullptr, "\"C\", \"P\", or None."},
  };
  return spec;
}

// --- Subscription -----------------------------------------------------------------------------

struct KindNames {
  std::string_view kind;     // the `kind` property
  std::string_view display;  // in the repr
};

// The rows carry no enum value, so only their position links them to SubscriptionKind. A new or
// moved enumerator needs the same change here.
constexpr KindNames kPerContractNames[] = {{"quote", "Quote"},
                                           {"trade", "Trade"},
                                           {"open_interest", "OpenInterest"},
                                           {"market_value", "MarketValue"}};
// "OpenInterest" is the display name in both tables; the repr tells the two apart with the word
// "full".
constexpr KindNames kFullNames[] = {{"full_trades", "Trades"},
                                    {"full_open_interest", "OpenInterest"}};
// Used when a kind has no row. It lives at namespace scope because names_of returns a reference to
// it.
constexpr KindNames kUnknownKind = {"unknown", "Unknown"};

const KindNames& names_of(const Subscription& s) {
  if (const auto* p = std::get_if<Subscription::PerContract>(&s.scope)) {
    return table_row(kPerContractNames, p->kind, kUnknownKind);
  }
  // Whatever is not per-contract must be a full stream: std::get throws if the scope holds any
  // other alternative.
  return table_row(kFullNames, std::get<Subscription::FullStream>(s.scope).kind, kUnknownKind);
}

PyObject* subscription_kind(PyObject* self) {
  return to_str(names_of(subscription_of(self)).kind).release();
}
PyObject* subscription_is_full(PyObject* self) {
  const bool full = std::holds_alternative<Subscription::FullStream>(subscription_of(self).scope);
  return Ref::borrow(full ? Py_True : Py_False).release();
}
PyObject* subscription_contract(PyObject* self) {
  const auto* p = std::get_if<Subscription::PerContract>(&subscription_of(self).scope);
  if (p == nullptr) Py_RETURN_NONE;
  // Each read makes a new Python object from a copy of the record, so two reads of sub.contract
  // are equal but not identical.
  return wrap(*p->contract);
}
PyObject* subscription_sec_type(PyObject* self) {
  const auto* f = std::get_if<Subscription::FullStream>(&subscription_of(self).scope);
  if (f == nullptr) Py_RETURN_NONE;
  // Gives a SecType object, unlike the sec_type of a Contract, which is a str.
  auto obj = create_sec_type_object(static_cast<std::int32_t>(f->sec_type));
  return hand_over(std::move(obj));
}

// Gives texts such as "Subscription(Quote, AAPL STOCK)" and "Subscription(full Trades, OPTION)".
PyObject* subscription_repr(PyObject* self) {
  const Subscription& s = subscription_of(self);
  std::string text;
  if (const auto* p = std::get_if<Subscription::PerContract>(&s.scope)) {
    text =
        fmt::format("Subscription({}, {})", names_of(s).display, contract_text_form(*p->contract));
  } else {
    const auto& f = std::get<Subscription::FullStream>(s.scope);
    text = fmt::format("Subscription(full {}, {})", names_of(s).display,
                       types::sec_type_name(f.sec_type));
  }
  return to_str(text).release();
}

ClassSpec subscription_spec() {
  ClassSpec spec;
  spec.name = "Subscription";
  spec.doc =
      "Typed market-data subscription returned by `Contract.quote()` /\n"
      "`Contract.trade()` / `Contract.open_interest()` and by\n"
      "`SecType.OPTION.full_trades()` / `SecType.OPTION.full_open_interest()`.\n\n"
      "Pass to `client.subscribe(sub)` or `client.subscribe_many([sub, ...])`.";
  spec.basicsize = sizeof(Instance<Subscription>);
  spec.dealloc = &dealloc<Subscription>;
  // No comparison or hash slot is set, so subscriptions keep Python's defaults and compare by
  // identity: two quote() calls on one contract give objects that are not equal.
  spec.slots = {slot(Py_tp_repr, &tramp::unary<subscription_repr>)};
  spec.properties = {
      {"kind", &tramp::get<subscription_kind>, nullptr,
       "\"quote\", \"trade\", \"open_interest\", \"market_value\", \"full_trades\" or "
       "\"full_open_interest\"."},
      {"is_full", &tramp::get<subscription_is_full>, nullptr,
       "True for a full stream of a security type."},
      {"contract", &tramp::get<subscription_contract>, nullptr,
       "The contract of a per-contract subscription; None for a full stream."},
      {"sec_type", &tramp::get<subscription_sec_type>, nullptr,
       "The security type of a full stream; None for a per-contract subscription."},
  };
  return spec;
}

}  // namespace

std::string contract_text_form(const Contract& c) {
  if (c.sec_type != SecType::Option) {
    return fmt::format("{} {}", c.symbol_text(), types::sec_type_name(c.sec_type));
  }
  // Goes through dollars so that trailing zeros disappear: 550000 thousandths print as "550" and
  // 2500 as "2.5".
  const std::string strike =
      c.strike_thousandths ? text::shortest_decimal(*c.strike_thousandths / 1000.0) : "0";
  return fmt::format("{} OPTION {} {} {}", c.symbol_text(), c.expiration.value_or(0),
                     c.is_call.value_or(false) ? "C" : "P", strike);
}

// The cell is a function-local static, so it is made on the first call, once, even when several
// threads arrive together.
TypeCell& contract_type() {
  static TypeCell cell(&contract_spec);
  return cell;
}

TypeCell& subscription_type() {
  static TypeCell cell(&subscription_spec);
  return cell;
}

PyResult<Ref> create_contract_object(Contract value) {
  return create_object(contract_type(), std::move(value));
}

PyResult<Ref> create_subscription_object(Subscription value) {
  return create_object(subscription_type(), std::move(value));
}

// The pointer leads into the object and holds no reference to it, so the caller must keep the
// object alive while using it. On failure an exception may or may not be set; already_raised tells
// which.
std::expected<const Subscription*, CastFailure> downcast_subscription(PyObject* o) {
  auto r = downcast<Subscription>(o, subscription_type());
  if (!r) return std::unexpected(r.error());
  return *r;
}

PyResult<strelq::Subscription> extract_subscription_arg(PyObject* o) {
  auto sub = downcast_subscription(o);
  if (!sub) {
    if (sub.error().already_raised) return raised();
    // An ordinary type mismatch leaves no exception behind, so the TypeError is raised here. An
    // exception that is already pending is kept as it is.
    return std::unexpected(raise_error(PyExc_TypeError, kExpectedSubscription));
  }
  return **sub;
}

PyResult<std::vector<strelq::Subscription>> extract_subscription_list_arg(PyObject* o) {
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return raised();
  std::vector<strelq::Subscription> out;
  // Each item is released at the end of its turn, which is fine because the extracted subscription
  // is a copy. A generator is consumed as it goes, so after a bad item it stays advanced past that
  // item.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    auto sub = extract_subscription_arg(item.get());
    if (!sub) return raised();
    out.push_back(std::move(*sub));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart. Without this test, an iterator that fails midway would pass for a shorter list. An
  // empty iterable is no error and gives an empty vector.
  if (PyErr_Occurred()) return raised();
  return out;
}

}  // namespace velqor::py
