/*
 * Turns request structures into protobuf bytes in two matching passes: the length functions work
 * out how many bytes a message takes, and the put and encode functions append those bytes to the
 * caller's vector. Protobuf writes a nested message's length before its content, so an encoder
 * asks the length function first and then writes the fields. A field counted by one pass and
 * skipped by the other would make the prefix wrong and shift everything a reader parses after it.
 * No state is kept between calls, and bytes already in the vector stay in front.
 */
#include "core/proto/request.hpp"

#include <bit>
#include <cstring>

namespace velqor::proto {
namespace {

constexpr std::uint8_t kVarint = 0;
constexpr std::uint8_t kFixed64 = 1;
constexpr std::uint8_t kDelimited = 2;

// Field 5 as delimited gives 5 << 3 | 2 = 42. From number 16 on, the top bit would be set and the
// key would need a second byte, while the length functions count one.
constexpr std::uint8_t key(std::uint8_t number, std::uint8_t wire_type) {
  return static_cast<std::uint8_t>(number << 3 | wire_type);
}

// One byte per started group of seven bits.
constexpr std::size_t varint_len(std::uint64_t v) {
  // Zero has a bit width of 0, which the formula would turn into no bytes, yet it is written as
  // one. For 300 the width is 9, and (9 + 6) / 7 = 2.
  return v == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

void put_varint(std::uint64_t v, std::vector<std::uint8_t>& out) {
  // Low groups go first, with the top bit saying that more follow: 300 becomes 0xAC, then 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A length-delimited field of n content bytes: key, length, content.
constexpr std::size_t delimited_len(std::size_t n) { return 1 + varint_len(n) + n; }

void put_text(std::uint8_t number, std::string_view s, std::vector<std::uint8_t>& out) {
  out.push_back(key(number, kDelimited));
  put_varint(s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}

void put_text_if_set(std::uint8_t number, std::string_view s, std::vector<std::uint8_t>& out) {
  if (!s.empty()) put_text(number, s, out);
}

std::size_t text_if_set_len(std::string_view s) { return s.empty() ? 0 : delimited_len(s.size()); }

std::size_t auth_token_len(const AuthToken& t) { return text_if_set_len(t.session_uuid); }

// An empty key or value is left out of its entry, so an entry with both empty has length 0 but
// still costs its own key and length byte.
std::size_t map_entry_len(const std::string& k, const std::string& v) {
  return text_if_set_len(k) + text_if_set_len(v);
}

// Int32 values are sign-extended, so a negative one takes ten bytes.
std::uint64_t int32_wire(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Null when the variant holds another type, so a value that doesn't match its field's kind is
// counted as 0 and written as nothing, just like an absent one.
template <class T>
const T* get(const FieldValue& v) {
  return std::get_if<T>(&v);
}

// Must agree with put_field kind by kind, since the parameter message's length prefix is the sum
// of these results.
std::size_t field_len(const FieldSpec& f, const FieldValue& v) {
  switch (f.kind) {
    case FieldKind::Text:
      if (auto* s = get<std::string>(v)) return text_if_set_len(*s);
      return 0;
    case FieldKind::OptionalText:
      if (auto* s = get<std::string>(v)) return delimited_len(s->size());
      return 0;
    case FieldKind::RepeatedText: {
      std::size_t n = 0;
      if (auto* l = get<std::vector<std::string>>(v))
        for (const auto& s : *l) n += delimited_len(s.size());
      return n;
    }
    case FieldKind::OptionalInt32:
      if (auto* i = get<std::int32_t>(v)) return 1 + varint_len(int32_wire(*i));
      return 0;
    case FieldKind::OptionalDouble:
      if (get<double>(v)) return 1 + 8;
      return 0;
    case FieldKind::OptionalBool:
      // Tests the pointer, not the bool: a false that is present still takes two bytes.
      if (get<bool>(v)) return 1 + 1;
      return 0;
    case FieldKind::Contract:
      if (auto* c = get<ContractSpec>(v)) return delimited_len(encoded_len(*c));
      return 0;
    case FieldKind::Spare:
      if (auto* s = get<std::string>(v)) return text_if_set_len(*s);
      return 0;
  }
  return 0;
}

void put_field(const FieldSpec& f, const FieldValue& v, std::vector<std::uint8_t>& out) {
  switch (f.kind) {
    case FieldKind::Text:
    // Spare has no rule of its own here; it stays off the wire only while its text is empty.
    case FieldKind::Spare:
      if (auto* s = get<std::string>(v)) put_text_if_set(f.number, *s, out);
      return;
    case FieldKind::OptionalText:
      if (auto* s = get<std::string>(v)) put_text(f.number, *s, out);
      return;
    case FieldKind::RepeatedText:
      if (auto* l = get<std::vector<std::string>>(v))
        for (const auto& s : *l) put_text(f.number, s, out);
      return;
    case FieldKind::OptionalInt32:
      if (auto* i = get<std::int32_t>(v)) {
        out.push_back(key(f.number, kVarint));
        put_varint(int32_wire(*i), out);
      }
      return;
    case FieldKind::OptionalDouble:
      if (auto* d = get<double>(v)) {
        out.push_back(key(f.number, kFixed64));
        auto bits = std::bit_cast<std::uint64_t>(*d);
        // Shifting sends the lowest byte first whatever the machine's byte order: 1.0 goes out as
        // six zero bytes, then 0xF0, 0x3F.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      }
      return;
    case FieldKind::OptionalBool:
      if (auto* b = get<bool>(v)) {
        out.push_back(key(f.number, kVarint));
        out.push_back(*b ? 1 : 0);
      }
      return;
    case FieldKind::Contract:
      if (auto* c = get<ContractSpec>(v)) encode_contract_spec(f.number, *c, out);
      return;
  }
}

}  // namespace

// The layout index is used directly on values, so values must keep one slot per layout field, as
// the constructor makes it. The pointer is lost when values reallocates.
FieldValue* ParamMessage::field(std::string_view name) {
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (layout[i].name == name) return &values[i];
  return nullptr;
}

const FieldValue* ParamMessage::field(std::string_view name) const {
  // The cast is sound because the other overload only searches, and the result becomes const
  // again.
  return const_cast<ParamMessage*>(this)->field(name);
}

std::size_t encoded_len(const QueryInfo& q) {
  std::size_t n = 0;
  if (q.auth_token) n += delimited_len(auth_token_len(*q.auth_token));
  for (const auto& [k, v] : q.query_parameters) n += delimited_len(map_entry_len(k, v));
  n += text_if_set_len(q.client_type);
  n += text_if_set_len(q.spare_text);
  n += text_if_set_len(q.desk_version);
  return n;
}

// With symbol "SPY", no expiration and a strike that is set but empty, the sum is 5 + 0 + 2 = 7.
std::size_t encoded_len(const ContractSpec& c) {
  std::size_t n = text_if_set_len(c.symbol) + text_if_set_len(c.expiration);
  if (c.strike) n += delimited_len(c.strike->size());
  if (c.right) n += delimited_len(c.right->size());
  return n;
}

std::size_t encoded_len(const ParamMessage& m) {
  std::size_t n = 0;
  // Stops at the shorter of the two lists; encode_param_fields needs the same bound.
  for (std::size_t i = 0; i < m.layout.size() && i < m.values.size(); ++i)
    n += field_len(m.layout[i], m.values[i]);
  return n;
}

std::size_t encoded_len(const RequestEnvelope& r) {
  std::size_t n = 0;
  if (r.query_info) n += delimited_len(encoded_len(*r.query_info));
  if (r.params) n += delimited_len(encoded_len(*r.params));
  return n;
}

void encode_query_info(const QueryInfo& q, std::vector<std::uint8_t>& out) {
  out.push_back(key(1, kDelimited));
  put_varint(encoded_len(q), out);
  if (q.auth_token) {
    // Numbers restart in each nested message, so this 1 is the token within QueryInfo, not the
    // envelope's field 1.
    out.push_back(key(1, kDelimited));
    put_varint(auth_token_len(*q.auth_token), out);
    put_text_if_set(1, q.auth_token->session_uuid, out);
  }
  // The map iterates in key order, so equal parameters give equal bytes.
  for (const auto& [k, v] : q.query_parameters) {
    out.push_back(key(2, kDelimited));
    put_varint(map_entry_len(k, v), out);
    put_text_if_set(1, k, out);
    put_text_if_set(2, v, out);
  }
  put_text_if_set(3, q.client_type, out);
  put_text_if_set(4, q.spare_text, out);
  put_text_if_set(5, q.desk_version, out);
}

void encode_contract_spec(std::uint8_t field_number, const ContractSpec& c,
                          std::vector<std::uint8_t>& out) {
  out.push_back(key(field_number, kDelimited));
  put_varint(encoded_len(c), out);
  put_text_if_set(1, c.symbol, out);
  put_text_if_set(2, c.expiration, out);
  if (c.strike) put_text(3, *c.strike, out);
  if (c.right) put_text(4, *c.right, out);
}

void encode_param_fields(const ParamMessage& m, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < m.layout.size() && i < m.values.size(); ++i)
    put_field(m.layout[i], m.values[i], out);
}

namespace {
// A null pointer means the field is absent; a present but empty message is still written, as a key
// and a zero length.
void put_request(const QueryInfo* q, const ParamMessage* params, std::vector<std::uint8_t>& out) {
  if (q) encode_query_info(*q, out);
  if (params) {
    out.push_back(key(2, kDelimited));
    put_varint(encoded_len(*params), out);
    encode_param_fields(*params, out);
  }
}

std::size_t request_len(const QueryInfo* q, const ParamMessage* params) {
  return (q ? delimited_len(encoded_len(*q)) : 0) +
         (params ? delimited_len(encoded_len(*params)) : 0);
}
}  // namespace

void encode_request(const RequestEnvelope& r, std::vector<std::uint8_t>& out) {
  const QueryInfo* q = r.query_info ? &*r.query_info : nullptr;
  const ParamMessage* p = r.params ? &*r.params : nullptr;
  // Reserve takes a total capacity, so the bytes already in out are added to the request's length.
  out.reserve(out.size() + request_len(q, p));
  put_request(q, p, out);
}

void encode_request(const QueryInfo& q, const ParamMessage& params,
                    std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + request_len(&q, &params));
  put_request(&q, &params, out);
}

}  // namespace velqor::proto
