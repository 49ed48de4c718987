// Hand-assembled protobuf bytes for the reader's tests: everything a generated encoder would
// never write (unknown fields, groups, bad varints, wrong wire types) can be spelled out.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/dravoq/decode/wire.hpp"

namespace velqor::decode::test {

using Bytes = std::string;

inline Bytes varint(std::uint64_t n) {
  Bytes out;
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out;
}
inline Bytes key(std::uint64_t field, unsigned wire) { return varint(field << 3 | wire); }
inline Bytes vint(std::uint64_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
inline Bytes ld(std::uint64_t field, std::string_view body) {
  return key(field, 2) + varint(body.size()) + Bytes(body);
}
// A DataTable row (data_table entry) holding the given encoded DataValues.
inline Bytes row(std::initializer_list<Bytes> values) {
  Bytes body;
  for (const auto& v : values) body += ld(1, v);
  return ld(2, body);
}
inline Bytes price(std::int32_t value, std::int32_t type) {
  return ld(3, vint(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) +
                   vint(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(type))));
}
// DataValue bodies: a Number, a Text.
inline Bytes num(std::int64_t v) { return vint(2, static_cast<std::uint64_t>(v)); }
inline Bytes txt(std::string_view s) { return ld(1, s); }
// The headers of a DataTable.
inline Bytes headers(std::initializer_list<std::string_view> names) {
  Bytes out;
  for (auto n : names) out += ld(1, n);
  return out;
}
// `depth` groups of field 20 nested in each other around `inner`.
inline Bytes nested_groups(int depth, const Bytes& inner) {
  Bytes out = inner;
  for (int i = 0; i < depth; ++i) out = key(20, 3) + out + key(20, 4);
  return out;
}

// One chunk as received: `payload` stored, or zstd-compressed with its size declared.
inline ResponseData chunk_of(const Bytes& payload, bool zstd) {
  ResponseData r;
  if (!zstd) {
    r.compressed_data.assign(payload.begin(), payload.end());
    return r;
  }
  r.compressed_data.resize(ZSTD_compressBound(payload.size()));
  const std::size_t n = ZSTD_compress(r.compressed_data.data(), r.compressed_data.size(),
                                      payload.data(), payload.size(), 3);
  r.compressed_data.resize(n);
  r.compression_description = CompressionDescription{1, 3};
  r.original_size = static_cast<std::int32_t>(payload.size());
  return r;
}

}  // namespace velqor::decode::test
