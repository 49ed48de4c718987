// The instrument a feed message is about, and its compact binary record: the server names one in
// every CONTRACT message, the client one in every per-contract subscribe and unsubscribe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::strelq {

enum class SecType : std::int8_t { Unknown = -1, Stock = 0, Option = 1, Index = 2, Rate = 3 };

// "Unknown", "Stock", "Option", "Index", "Rate": the names error texts use.
std::string_view sec_type_name(SecType t);
// "UNKNOWN", "STOCK", "OPTION", "INDEX", "RATE": the names the Python surface shows.
std::string_view sec_type_upper_name(SecType t);

// Immutable once built; events and the registry share one by reference count, and copies share
// the symbol text.
struct Contract {
  std::shared_ptr<const std::string> symbol;
  SecType sec_type = SecType::Stock;
  std::optional<std::int32_t> expiration;          // YYYYMMDD, options only
  std::optional<bool> is_call;                     // options only
  std::optional<std::int32_t> strike_thousandths;  // options only

  static Contract stock(std::string_view root);
  static Contract index(std::string_view root);
  static Contract rate(std::string_view root);
  static Contract option(std::string_view root, std::int32_t expiration, bool is_call,
                         std::int32_t strike_thousandths);
  // The contract of a tick whose id the session has not been told: "__pending:<id>", Unknown.
  static Contract placeholder(std::int32_t contract_id);

  std::string_view root() const { return symbol ? std::string_view(*symbol) : std::string_view(); }
  // Contract { symbol: "SPY", sec_type: Option, expiration: Some(20250117), ... }
  std::string debug() const;

  friend bool operator==(const Contract& a, const Contract& b) {
    return a.root() == b.root() && a.sec_type == b.sec_type && a.expiration == b.expiration &&
           a.is_call == b.is_call && a.strike_thousandths == b.strike_thousandths;
  }
};

using ContractRef = std::shared_ptr<const Contract>;

// The longest root the client sends.
inline constexpr std::size_t kMaxSymbolBytes = 16;

// Appends the record of `c` (root at most 255 - 12 bytes; callers check the 16-byte rule).
void encode_contract(const Contract& c, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_contract(const Contract& c);

struct ContractDecodeError {
  enum class Kind : std::uint8_t { TooShort, InvalidTotalSize, RootNotUtf8, UnknownSecType };
  Kind kind;
  std::uint8_t byte = 0;  // the total_size or sec_type byte, where the kind carries one
  std::string display() const;
};

// Decodes the record at the start of `bytes`; the second value is its total size. Bytes after
// the record are not looked at.
std::expected<std::pair<Contract, std::size_t>, ContractDecodeError> decode_contract(
    std::span<const std::uint8_t> bytes);

// A CONTRACT payload: a 32-bit big-endian contract id, then exactly one record.
Result<std::pair<std::int32_t, Contract>> decode_contract_message(
    std::span<const std::uint8_t> payload);

}  // namespace velqor::strelq
