/*
 * Builds the Python Config type out of the key table: for each key that names an attribute,
 * templates instantiated by the key's index supply the getter, the setter and the doc text. A read
 * copies the value out of the record under the box's mutex and converts it after unlocking; an
 * attribute write converts first and locks only to store. The reconnect callback has its own
 * setter, which wraps a callable into the record's policy. Presets and the .env loader make a
 * record and box it in a new object, and `snapshot` copies the record back out for C++ callers.
 */
#include "values/config.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "binding/args.hpp"
#include "core/config/keys.hpp"
#include "core/config/streaming_lists.hpp"
#include "core/config/validate.hpp"
#include "core/util/text.hpp"
#include "services/errors.hpp"
#include "services/logging_bridge.hpp"
#include "values/config_docs.hpp"

namespace velqor::py {
namespace {

using config::AttrUnit;
using config::Key;
using config::KeyType;
using std::chrono::nanoseconds;

constexpr std::size_t kKeyCount = std::size(config::kKeys);

// Checks both directions at compile time: an attribute without a doc row and a doc row without an
// attribute each stop the build. The lookups by attribute in attr_set and add_property rely on
// this.
consteval bool every_attribute_documented() {
  for (const Key& k : config::kKeys) {
    if (!k.attribute.empty() && !config_docs::documented(k.attribute)) return false;
  }
  for (const auto& d : config_docs::kAttrDocs) {
    bool found = false;
    for (const Key& k : config::kKeys) found = found || k.attribute == d.attribute;
    if (!found) return false;
  }
  return true;
}
static_assert(every_attribute_documented(), "a Config attribute and its doc row disagree");

// A key's value copied out of the record (texts owned), so the lock is not held while the
// Python value is built.
using Owned = std::variant<std::monostate, bool, std::uint64_t, std::string, config::Duration>;

// A text value is a view, which a later write to the record could leave dangling, so it becomes a
// std::string here; the other alternatives are plain values and are copied as they are.
Owned owned(const config::Value& v) {
  return std::visit(
      [](const auto& x) -> Owned {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
          return std::string(x);
        } else {
          return x;
        }
      },
      v);
}

// A duration attribute reads back the count it was set to, in its own unit.
std::uint64_t from_duration(config::Duration d, AttrUnit unit) {
  return unit == AttrUnit::Millis ? d.as_millis() : d.secs();
}

// The inverse of from_duration: 2500 under Millis is two and a half seconds, and it reads back as
// 2500.
config::Duration to_duration(std::uint64_t amount, AttrUnit unit) {
  return unit == AttrUnit::Millis ? config::Duration::from_millis(amount)
                                  : config::Duration::from_secs(amount);
}

// "\"spin\", \"busyspin\", \"park\" or \"backoff\"".
std::string word_list(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += fmt::format("\"{}\"", words[i]);
  }
  return out;
}

// A list setting (held as comma-separated text) as a Python list of its entries.
PyObject* list_to_py(std::string_view text) {
  const auto entries = config::split_list(text);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Ref item = to_str(entries[i]);
    // PyList_SetItem takes over the item's reference even when it fails, hence the release. On an
    // early return `list` frees the partly filled list.
    if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) != 0) {
      return nullptr;
    }
  }
  return list.release();
}

// A list setting from one comma-separated str or an iterable of str.
PyResult<Owned> list_from_py(PyObject* o, std::string_view param) {
  // A str can be iterated too, so it must be caught first or it would be joined character by
  // character.
  if (PyUnicode_Check(o)) {
    auto t = arg::text(o, param);
    if (!t) return raised();
    return Owned{std::string(*t)};
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return raised();
  std::string joined;
  bool first = true;
  // PyIter_Next gives null both at the end and on an error, so the loop's end alone proves
  // nothing; the PyErr_Occurred check after it tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    auto t = arg::text(item.get(), param);
    if (!t) return raised();
    // The flag, not an empty `joined`, decides on the comma, so an empty first item keeps its
    // place: "" and "b" give ",b".
    if (!first) joined += ',';
    joined += *t;
    first = false;
  }
  if (PyErr_Occurred()) return raised();
  return Owned{std::move(joined)};
}

// The order of the tests matters. List keys hold a std::string just as text keys do, so they are
// picked out by key type before the general string case, and the unset state is handled before any
// std::get that would throw on it.
PyObject* key_value_to_py(const Key& k, const Owned& v) {
  if (std::holds_alternative<std::monostate>(v)) Py_RETURN_NONE;
  if (k.type == KeyType::HostList || k.type == KeyType::TextList) {
    return list_to_py(std::get<std::string>(v));
  }
  if (const auto* b = std::get_if<bool>(&v)) return Ref::borrow(*b ? Py_True : Py_False).release();
  if (const auto* s = std::get_if<std::string>(&v)) return to_str(*s).release();
  if (const auto* d = std::get_if<config::Duration>(&v)) {
    return PyLong_FromUnsignedLongLong(from_duration(*d, k.attribute_unit));
  }
  const std::uint64_t u = std::get<std::uint64_t>(v);
  // Enum and Policy keys store an index into `names`, shown to Python as the word; an index past
  // the end reads as "unknown".
  if (k.type == KeyType::Enum || k.type == KeyType::Policy) {
    return to_str(u < k.names.size() ? k.names[u] : std::string_view("unknown")).release();
  }
  return PyLong_FromUnsignedLongLong(u);
}

// Converts by the key's declared type and touches no record, so a failure leaves the configuration
// as it was. `param` is the name handed to the argument helpers for their errors. The alternative
// returned must be the one key_value_to_py expects for the same type.
PyResult<Owned> key_value_from_py(const Key& k, PyObject* o, std::string_view param) {
  switch (k.type) {
    case KeyType::Bool: {
      auto b = arg::boolean(o, param);
      if (!b) return raised();
      return Owned{*b};
    }
    case KeyType::OptU16:
    case KeyType::OptU32:
    case KeyType::OptUsize:
      // None stores the unset state; any other value is checked like the non-optional integer of
      // the same width.
      if (o == Py_None) return Owned{};
      [[fallthrough]];
    case KeyType::U16:
    case KeyType::U32:
    case KeyType::U64: {
      // Only a starting value, since every branch below assigns `v`. The 16-bit and 32-bit types
      // go through their own narrower conversions, and the rest take the 64-bit one.
      PyResult<std::uint64_t> v = raised();
      if (k.type == KeyType::U16 || k.type == KeyType::OptU16) {
        v = arg::u16(o, param);
      } else if (k.type == KeyType::U32 || k.type == KeyType::OptU32) {
        v = arg::u32(o, param);
      } else {
        v = arg::u64(o, param);
      }
      if (!v) return raised();
      return Owned{*v};
    }
    case KeyType::Text:
    case KeyType::OptText: {
      auto t = arg::text(o, param);
      if (!t) return raised();
      return Owned{std::string(*t)};
    }
    case KeyType::Duration: {
      auto v = arg::u64(o, param);
      if (!v) return raised();
      return Owned{to_duration(*v, k.attribute_unit)};
    }
    case KeyType::Enum: {
      auto t = arg::text(o, param);
      if (!t) return raised();
      // Only the input is lowered, so the table's names must be lower case to match. With the
      // names spin, busyspin, park and backoff, "BusySpin" is stored as index 1. The error quotes
      // the text as it was passed.
      const std::string lowered = text::lower_ascii(*t);
      for (std::size_t i = 0; i < k.names.size(); ++i) {
        if (lowered == k.names[i]) return Owned{std::uint64_t{i}};
      }
      return std::unexpected(raise(invalid_parameter_error(fmt::format(
          "unknown {}: {} (expected {})", k.attribute, text::quoted(*t), word_list(k.names)))));
    }
    case KeyType::Policy: {
      auto t = arg::text(o, param);
      if (!t) return raised();
      // Only these two are chosen by name; "custom" comes with a reconnect_callback.
      const std::string lowered = text::lower_unicode(*t);
      // Reads the first two names unconditionally, so a Policy key needs at least two, and their
      // positions are the indexes stored.
      const std::string_view choices[] = {k.names[0], k.names[1]};
      for (std::size_t i = 0; i < std::size(choices); ++i) {
        if (lowered == choices[i]) return Owned{std::uint64_t{i}};
      }
      return std::unexpected(
          raise(invalid_parameter_error(fmt::format("unknown {}: {} (expected {})", k.attribute,
                                                    text::quoted(lowered), word_list(choices)))));
    }
    case KeyType::HostList:
      if (o == Py_None) return Owned{};  // back to the environment's servers
      [[fallthrough]];
    case KeyType::TextList:
      return list_from_py(o, param);
  }
  // Every case above returns, so this is reached only by a key type that has no case; a new
  // KeyType needs one here.
  return std::unexpected(raise_panic(fmt::format("no Python conversion for key {}", k.name)));
}

// The reverse of `owned`. A text comes back as a view into `v`, so `v` must stay alive and
// unchanged for as long as the result is used; attr_set keeps it in a local across the store.
config::Value as_value(const Owned& v) {
  return std::visit(
      [](const auto& x) -> config::Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          return std::string_view(x);
        } else {
          return x;
        }
      },
      v);
}

// The key is a template argument because the property table holds bare function pointers, which
// have no room for a captured index; each attribute thus gets a function of its own.
template <std::size_t K>
PyObject* attr_get(PyObject* self) {
  const Key& k = config::kKeys[K];
  const ConfigBox& box = value_of<ConfigBox>(self);
  Owned v;
  {
    std::lock_guard lock(box.mutex);
    v = owned(k.get(box.record));
  }
  return key_value_to_py(k, v);
}

template <std::size_t K>
int attr_set(PyObject* self, PyObject* value) {
  const Key& k = config::kKeys[K];
  // Conversion can run Python code, such as an iterable's own methods, so it is finished before
  // the mutex is taken. That code may read this same Config, and the mutex is not recursive.
  auto v = key_value_from_py(k, value, config_docs::find(k.attribute).param);
  if (!v) return -1;
  ConfigBox& box = value_of<ConfigBox>(self);
  // A replaced reconnect callback is released after the lock, since that may run Python code.
  config::ReconnectPolicy previous;
  // Locals are destroyed in reverse order, so the guard must be declared after `previous`: the
  // mutex is released first, and only then can the old policy drop its last reference to a
  // callable.
  std::lock_guard lock(box.mutex);
  previous = box.record.reconnect.policy;
  k.set(box.record, as_value(*v));
  return 0;
}

// bool is tested before the integer fallback, which would otherwise print 1 or 0. Enum and Policy
// defaults are held as integers, so only the key's type tells them from real numbers. A default of
// two seconds on a Millis attribute prints as 2000, the number a user would assign.
std::string default_text(const Key& k) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return fmt::format("\"{}\"", x);
        } else if constexpr (std::is_same_v<T, config::Duration>) {
          return std::to_string(from_duration(x, k.attribute_unit));
        } else if (k.type == KeyType::Enum || k.type == KeyType::Policy) {
          return fmt::format("\"{}\"", x < k.names.size() ? k.names[x] : "");
        } else {
          return std::to_string(x);
        }
      },
      k.default_value);
}

// The range the validation checks when a client connects, where the key table gives one.
std::string range_text(const Key& k) {
  if (!k.range) return {};
  return fmt::format(" Range: [{}, {}].", k.range->min, k.range->max);
}

template <std::size_t K>
void add_property(std::vector<PropertySpec>& out) {
  const Key& k = config::kKeys[K];
  // Keys without an attribute name get no Python property.
  if (k.attribute.empty()) return;
  // The variable the presets and .env files read it from (`velqor config` shows it as the
  // setting's source), before the default and range, which the documentation's list reads last.
  const std::string env = k.env.empty() ? std::string() : fmt::format(" Environment: {}.", k.env);
  const std::string doc = fmt::format("{}{} Default: {}.{}", config_docs::find(k.attribute).meaning,
                                      env, default_text(k), range_text(k));
  // A read-only attribute gets a null setter. The doc text runs in the order meaning, environment
  // variable, default, range, and leaves out the variable or the range when the key has none.
  out.push_back({std::string(k.attribute), &tramp::get<attr_get<K>>,
                 k.attribute_read_only ? nullptr : &tramp::set<attr_set<K>>, doc});
}

// The fold over the comma operator runs left to right, so the properties keep the order of the key
// table.
template <std::size_t... K>
std::vector<PropertySpec> key_properties(std::index_sequence<K...>) {
  std::vector<PropertySpec> out;
  (add_property<K>(out), ...);
  return out;
}

// --- reconnect callback ----------------------------------------------------------------------

// Lets the streaming client consult a Python callable. Shared by every copy of the record; the
// callable is released when the last copy goes, queued when that happens without the lock.
class PyReconnectCallback {
 public:
  explicit PyReconnectCallback(Ref callable) : callable_(std::move(callable)) {}

  // May be called from a thread that does not hold the interpreter lock; the Python call runs
  // inside gil::locked. `delay` stays empty, meaning stop reconnecting, unless decide_locked fills
  // it.
  std::optional<nanoseconds> decide(std::int16_t reason, std::uint32_t attempt) const {
    std::optional<nanoseconds> delay;
    gil::locked([&] { delay = decide_locked(reason, attempt); });
    return delay;
  }

 private:
  std::optional<nanoseconds> decide_locked(std::int16_t reason, std::uint32_t attempt) const {
    // The casts match the "iI" format, which reads its variadic arguments as an int and an
    // unsigned int.
    Ref r = Ref::steal(PyObject_CallFunction(callable_.get(), "iI", static_cast<int>(reason),
                                             static_cast<unsigned int>(attempt)));
    // No Python caller is there to receive an exception, so it is reported through the unraisable
    // hook, which also clears it, and counts as a decision to stop. A result that is not a valid
    // unsigned integer is treated alike.
    if (!r) {
      PyErr_WriteUnraisable(nullptr);
      return std::nullopt;
    }
    if (r.get() == Py_None) return std::nullopt;
    auto ms = arg::u64_bare(r.get());
    if (!ms) {
      PyErr_WriteUnraisable(nullptr);
      return std::nullopt;
    }
    // 1500 becomes a delay of 1.5 seconds. Zero is a delay too, and differs from None, which
    // stops.
    return to_duration(*ms, AttrUnit::Millis).chrono();
  }

  Ref callable_;
};

int set_reconnect_callback(PyObject* self, PyObject* value) {
  ConfigBox& box = value_of<ConfigBox>(self);
  // A replaced callback is released after the lock, since that may run Python code.
  config::ReconnectPolicy previous;
  // A unique_lock, so that the error path can unlock before it raises. `previous` is declared
  // earlier and so outlives the lock on every path.
  std::unique_lock lock(box.mutex);
  config::ReconnectPolicy& policy = box.record.reconnect.policy;
  previous = policy;
  if (value == Py_None) {
    policy.v = config::ReconnectPolicy::Auto{};
    return 0;
  }
  // Checked before the policy is changed, so a rejected value leaves the old callback in force.
  if (!PyCallable_Check(value)) {
    lock.unlock();
    raise(invalid_parameter_error("reconnect_callback must be callable"));
    return -1;
  }
  // Copies of the record share this one adapter through C++ reference counts and never touch the
  // Python count, which is what lets `snapshot` copy a record without the interpreter lock.
  auto adapter = std::make_shared<const PyReconnectCallback>(Ref::borrow(value));
  policy.v = config::ReconnectPolicy::Custom{std::make_shared<const config::ReconnectDecision>(
      [adapter](std::int16_t reason, std::uint32_t attempt) {
        return adapter->decide(reason, attempt);
      })};
  return 0;
}

// --- class methods -----------------------------------------------------------------------

constexpr Signature kProductionSig{"Config.production", {}};
constexpr Signature kDevSig{"Config.dev", {}};
constexpr Signature kStageSig{"Config.stage", {}};
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kFromDotenvSig{"Config.from_dotenv", kPathParams};

// Turns a core result into the C API's convention: a new reference on success, or null with an
// exception raised.
PyObject* wrap(Result<config::Config> c) {
  if (!c) {
    raise(std::move(c.error()));
    return nullptr;
  }
  auto obj = create_config_object(std::move(*c));
  return obj ? obj->release() : nullptr;
}

// `Sig` is a reference parameter, so it must name an object with static storage, as the constants
// above do. Each pair of signature and maker yields a separate plain function for the method
// table.
template <const Signature& Sig, Result<config::Config> (*Make)()>
PyObject* preset(PyObject*, FastArgs a) {
  Bound<0> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  if (!refresh_log_levels_if_stale()) return nullptr;  // reading the environment may log
  return wrap(Make());
}

PyObject* from_dotenv(PyObject*, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kFromDotenvSig, a, b)) return nullptr;
  auto path = arg::text(b[0], "path");
  if (!path) return nullptr;
  if (!refresh_log_levels_if_stale()) return nullptr;
  return wrap(config::Config::from_dotenv(std::filesystem::path(std::string(*path))));
}

PyObject* config_repr(PyObject* self) {
  const ConfigBox& box = value_of<ConfigBox>(self);
  std::string text;
  {
    std::lock_guard lock(box.mutex);
    // Shows only the number of streaming hosts. The text is formatted under the mutex, and the
    // Python str is made after it is released.
    text = fmt::format("Config(market_data={}:{}, streaming_hosts={})", box.record.market_data.host,
                       box.record.market_data.port, box.record.streaming.hosts.size());
  }
  return to_str(text).release();
}

ClassSpec config_spec() {
  ClassSpec spec;
  spec.name = "Config";
  spec.basicsize = sizeof(Instance<ConfigBox>);
  spec.dealloc = &dealloc<ConfigBox>;
  spec.slots = {slot(Py_tp_repr, &tramp::unary<config_repr>)};
  spec.methods = {
      static_method<&preset<kProductionSig, &config::Config::production_from_env>>(
          "production", kProductionSig,
          "Production configuration: the built-in defaults, then the QUORVIN_* environment "
          "variables, then the settings check."),
      static_method<&preset<kDevSig, &config::Config::dev_from_env>>(
          "dev", kDevSig, "Dev streaming configuration (port 20200, infinite historical replay)."),
      static_method<&preset<kStageSig, &config::Config::stage_from_env>>(
          "stage", kStageSig,
          "Market-data staging configuration: the staging cluster plus the login's environment "
          "marker; streaming stays on production. For testing; unstable."),
      static_method<&from_dotenv>(
          "from_dotenv", kFromDotenvSig,
          "Configuration from a .env file. QUORVIN_MARKET_DATA_TYPE (PROD / STAGE, "
          "case-insensitive) selects the environment; the optional QUORVIN_MARKET_DATA_HOST and "
          "QUORVIN_STREAMING_HOST keys override the hosts (an explicit host wins over the "
          "environment default). The file format and keys are those of Credentials.from_dotenv, "
          "so one file can carry both the API key and the environment."),
  };
  spec.properties = key_properties(std::make_index_sequence<kKeyCount>{});
  // Added by hand after the table's properties, with a null getter because the attribute cannot be
  // read back.
  spec.properties.push_back(
      {"reconnect_callback", nullptr, &tramp::set<set_reconnect_callback>,
       "Write-only. A callable invoked as callback(reason: int, attempt: int) after each "
       "retriable involuntary disconnect; it returns the reconnect delay in milliseconds, or None "
       "to stop reconnecting, after which the stream emits its final ReconnectsExhausted event. "
       "Permanent disconnect reasons never reach it. It runs off the main thread, must be "
       "thread-safe and should return quickly. None restores the \"auto\" policy."});
  return spec;
}

}  // namespace

TypeCell& config_type() {
  // A function-local static is constructed once, on first use, even with several threads calling,
  // so creation and downcast work with the same type.
  static TypeCell cell(&config_spec);
  return cell;
}

PyResult<Ref> create_config_object(config::Config record) {
  // The box is moved into the new object, and its move constructor carries over the record but not
  // the mutex.
  return create_object(config_type(), ConfigBox(std::move(record)));
}

std::expected<ConfigBox*, CastFailure> downcast_config(PyObject* o) {
  return downcast<ConfigBox>(o, config_type());
}

config::Config snapshot(const ConfigBox& box) {
  std::lock_guard lock(box.mutex);
  // The return value is copied before the guard is destroyed, so the whole copy is made under the
  // lock and cannot mix two writes.
  return box.record;
}

}  // namespace velqor::py
