// The shape of one row of the settings key table and the typed access every row offers.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/config/config.hpp"

namespace velqor::config {

enum class KeyType : std::uint8_t {
  Bool,
  U16,
  U32,
  U64,
  OptU16,
  OptU32,
  OptUsize,
  Text,
  OptText,
  Duration,  // config::Duration
  Enum,      // index into Key::names
  Policy,    // the reconnect policy; reads and writes its index into Key::names
  // A server list as comma-separated "host:port" text; absent while the presets apply.
  HostList,
  TextList,  // a list held as comma-separated text
};

// C++ type of the field behind a key ("std::uint16_t", "std::optional<std::uint32_t>", ...).
std::string_view cpp_type(KeyType type);

// How an override pass accepts a value.
enum class EnvFormat : std::uint8_t {
  None,
  Text,         // any text
  Port,         // optional "+", decimal digits only, 1 to 65535
  HttpUrl,      // begins with "http://" or "https://" (case-sensitive)
  Environment,  // one of Key::names, trimmed, ASCII case-insensitive
  Bool,         // "1", "true", "0" or "false", trimmed, ASCII case-insensitive
  Whole,        // optional "+", decimal digits only, 0 to the field's largest value
};

// Unit of a duration key's Python attribute.
enum class AttrUnit : std::uint8_t { None, Millis, Secs };

struct Range {
  std::int64_t min;
  std::int64_t max;
};

// A key's value in generic form: absent optional, flag, integer or enumeration index, text,
// duration.
using Value = std::variant<std::monostate, bool, std::uint64_t, std::string_view, Duration>;

struct Key {
  std::string_view name;  // group.name
  Value default_value = std::monostate{};
  std::optional<Range> range =
      std::nullopt;           // out-of-range rule of the validation, when it has one
  std::string_view env = {};  // environment variable and .env key; empty when none
  std::uint8_t env_step = 0;  // position in an override pass, from 1; 0 when none
  EnvFormat env_format = EnvFormat::None;
  std::string_view attribute = {};  // Python Config attribute; empty when none
  AttrUnit attribute_unit = AttrUnit::None;
  bool attribute_read_only = false;              // the attribute changes only through the presets
  std::span<const std::string_view> names = {};  // texts of an enumeration's values, by index
  bool derived = false;  // computed from environments and overrides, not set by a preset
  KeyType type = KeyType::HostList;
  Value (*get)(const Config&) = nullptr;
  // Stores a value of the key's own type (the caller converted it to the key's width).
  void (*set)(Config&, const Value&) = nullptr;
};

namespace detail {

template <class T>
consteval KeyType key_type_of() {
  if constexpr (std::same_as<T, bool>)
    return KeyType::Bool;
  else if constexpr (std::same_as<T, std::uint16_t>)
    return KeyType::U16;
  else if constexpr (std::same_as<T, std::uint32_t>)
    return KeyType::U32;
  else if constexpr (std::same_as<T, std::uint64_t>)
    return KeyType::U64;
  else if constexpr (std::same_as<T, std::optional<std::uint16_t>>)
    return KeyType::OptU16;
  else if constexpr (std::same_as<T, std::optional<std::uint32_t>>)
    return KeyType::OptU32;
  else if constexpr (std::same_as<T, std::optional<std::size_t>>)
    return KeyType::OptUsize;
  else if constexpr (std::same_as<T, std::string>)
    return KeyType::Text;
  else if constexpr (std::same_as<T, Duration>)
    return KeyType::Duration;
  else if constexpr (std::is_enum_v<T>)
    return KeyType::Enum;
  else
    static_assert(sizeof(T) == 0, "no key type for this field type");
}
static_assert(std::same_as<std::size_t, std::uint64_t>, "machine words are read as U64");

constexpr Value to_value(bool b) { return b; }
constexpr Value to_value(const std::string& s) { return std::string_view(s); }
constexpr Value to_value(Duration d) { return d; }
template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
constexpr Value to_value(T v) { return static_cast<std::uint64_t>(v); }
template <class T>
Value to_value(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return static_cast<std::uint64_t>(*v);
}

inline void from_value(bool& out, const Value& v) { out = std::get<bool>(v); }
inline void from_value(std::string& out, const Value& v) { out = std::get<std::string_view>(v); }
inline void from_value(Duration& out, const Value& v) { out = std::get<Duration>(v); }
template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
void from_value(T& out, const Value& v) { out = static_cast<T>(std::get<std::uint64_t>(v)); }
template <class T>
void from_value(std::optional<T>& out, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
  } else {
    out = static_cast<T>(std::get<std::uint64_t>(v));
  }
}

}  // namespace detail

// The type and the plain accessors of a field of Config, e.g. VELQOR_CONFIG_FIELD(retry.jitter).
#define VELQOR_CONFIG_FIELD(member)                                                          \
  .type = ::velqor::config::detail::key_type_of<decltype(std::declval<Config&>().member)>(), \
  .get = [](const Config& c) { return ::velqor::config::detail::to_value(c.member); },       \
  .set = [](Config& c, const Value& v) { ::velqor::config::detail::from_value(c.member, v); }

}  // namespace velqor::config
