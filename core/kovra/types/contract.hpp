// One instrument of the real-time feed: the record the feed's contract messages decode into,
// the subscriptions name, and the Python Contract class holds. A plain value; copies share the
// symbol text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/name_table.hpp"

namespace velqor::types {

// The feed's codes; UNKNOWN marks the placeholder of a contract id not yet mapped.
enum class SecType : std::int32_t { Unknown = -1, Stock = 0, Option = 1, Index = 2, Rate = 3 };

inline constexpr std::array<std::string_view, 5> kSecTypeNames = {"UNKNOWN", "STOCK", "OPTION",
                                                                  "INDEX", "RATE"};

// "UNKNOWN", "STOCK", "OPTION", "INDEX" or "RATE"; "UNKNOWN" for a code the feed has no type for.
constexpr std::string_view sec_type_name(SecType t) {
  return table_name(kSecTypeNames, t, kSecTypeNames[0], -1);
}

struct Contract {
  std::shared_ptr<const std::string> symbol;  // the root; never changed once shared
  SecType sec_type = SecType::Unknown;
  std::optional<std::int32_t> expiration;          // YYYYMMDD
  std::optional<std::int32_t> strike_thousandths;  // the strike in thousandths of a dollar
  std::optional<bool> is_call;                     // options only: call or put

  std::string_view symbol_text() const { return symbol ? std::string_view(*symbol) : ""; }

  // Equal when all five fields are: the symbols as texts, an absent field only to an absent one.
  friend bool operator==(const Contract& a, const Contract& b) {
    return a.symbol_text() == b.symbol_text() && a.sec_type == b.sec_type &&
           a.expiration == b.expiration && a.strike_thousandths == b.strike_thousandths &&
           a.is_call == b.is_call;
  }
};

}  // namespace velqor::types
