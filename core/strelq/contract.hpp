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
#include "core/kovra/types/contract.hpp"

namespace velqor::strelq {

// The instrument type is the shared one of the decoding layer.
using types::Contract;
using types::SecType;

// "Unknown", "Stock", "Option", "Index", "Rate": the names the feed's error texts use (the
// upper-case ones are types::sec_type_name).
std::string_view sec_type_display(SecType t);

Contract stock_contract(std::string_view root);
Contract index_contract(std::string_view root);
Contract rate_contract(std::string_view root);
Contract option_contract(std::string_view root, std::int32_t expiration, bool is_call,
                         std::int32_t strike_thousandths);
// The contract of a tick whose id the session has not been told: "__pending:<id>", Unknown.
Contract placeholder_contract(std::int32_t contract_id);
// Contract { symbol: "SPY", sec_type: Option, expiration: Some(20250117), ... }
std::string contract_debug(const Contract& c);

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
