// Request messages of the historical service and their protobuf encoding. Every request is a
// two-field envelope: the caller's QueryInfo and the endpoint's parameter message. Parameter
// messages are described by a layout (field number and kind per field) and carry one value per
// layout field, so one encoder serves every endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velqor::proto {

// How a field reaches the wire. Plain texts are left out when empty; optional fields are
// written whenever present, whatever their value; a repeated text writes every element, empty
// ones included; a spare text is held empty by the client and so never sent.
enum class FieldKind : std::uint8_t {
  Text,
  OptionalText,
  RepeatedText,
  OptionalInt32,
  OptionalDouble,
  OptionalBool,
  Contract,
  Spare,
};

struct FieldSpec {
  std::string_view name;
  std::uint8_t number;  // 1..15: every key is one byte
  FieldKind kind;
};

// The option contract sub-message.
struct ContractSpec {
  std::string symbol;                 // 1, text
  std::string expiration;             // 2, text
  std::optional<std::string> strike;  // 3, optional text
  std::optional<std::string> right;   // 4, optional text

  bool operator==(const ContractSpec&) const = default;
};

// The value of one parameter field; monostate is "absent".
using FieldValue = std::variant<std::monostate, std::string, std::vector<std::string>, std::int32_t,
                                double, bool, ContractSpec>;

// One parameter message: its layout (fields in ascending number) and one value per field.
// Copying it copies every text and the contract: copies share nothing.
struct ParamMessage {
  std::span<const FieldSpec> layout;
  std::vector<FieldValue> values;

  explicit ParamMessage(std::span<const FieldSpec> l = {}) : layout(l), values(l.size()) {}
  // The value slot of the field with that name, or nullptr when the layout has none.
  FieldValue* field(std::string_view name);
  const FieldValue* field(std::string_view name) const;
};

struct AuthToken {
  std::string session_uuid;
};

struct QueryInfo {
  std::string client_type;                              // 3
  std::string spare_text;                               // 4, always empty
  std::string desk_version;                             // 5
  std::optional<AuthToken> auth_token;                  // 1
  std::map<std::string, std::string> query_parameters;  // 2, one entry message per entry
};

struct RequestEnvelope {
  std::optional<QueryInfo> query_info;  // 1
  std::optional<ParamMessage> params;   // 2
};

// The version text every request carries.
inline constexpr std::string_view kDeskVersion = "0.5.0";

// Exact encoded lengths (without the message's own key and length prefix).
std::size_t encoded_len(const QueryInfo& q);
std::size_t encoded_len(const ContractSpec& c);
std::size_t encoded_len(const ParamMessage& m);
std::size_t encoded_len(const RequestEnvelope& r);

// Appends field 1 of the request (key, length, QueryInfo).
void encode_query_info(const QueryInfo& q, std::vector<std::uint8_t>& out);
// Appends the contract as the given field number.
void encode_contract_spec(std::uint8_t field_number, const ContractSpec& c,
                          std::vector<std::uint8_t>& out);
// Appends the parameter message's fields (no key or length of its own).
void encode_param_fields(const ParamMessage& m, std::vector<std::uint8_t>& out);

// Appends the whole request message (field 1, then field 2) to out.
void encode_request(const RequestEnvelope& r, std::vector<std::uint8_t>& out);
// The same for a request whose two fields are both present, without copying them into an
// envelope first.
void encode_request(const QueryInfo& q, const ParamMessage& params, std::vector<std::uint8_t>& out);

}  // namespace velqor::proto
