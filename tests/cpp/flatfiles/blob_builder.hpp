// Hand-made blobs for the cases the synthetic builder never makes: exact bytes, malformed
// headers, index records and FIT blocks. Blocks are given as nibble text ("34200000b12345d0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cpp/flatfiles/flatfile_fixture.hpp"

namespace velqor::flatfiles::test {

// Most significant byte first: 0x0102 in 2 bytes gives 01 02. Bits above the requested width are
// dropped.
inline void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Index and data grow in separate buffers because bytes() must write both lengths ahead of their
// contents. The adding methods return the builder so calls can be chained.
class TestBlob {
 public:
  explicit TestBlob(std::vector<std::int32_t> codes) : codes_(std::move(codes)) {}

  // An option record over the block `fit` (nibble text).
  TestBlob& option(std::string_view root, std::int32_t expiration, char right, std::int32_t strike,
                   std::string_view fit, std::int32_t date = 20240102) {
    // Entry layout: length byte, root, expiration, right, strike, date. A three-letter root makes
    // 1 + 3 + 4 + 1 + 4 + 4 = 17 bytes.
    std::vector<std::uint8_t> e = root_bytes(root);
    put_be(e, static_cast<std::uint32_t>(expiration), 4);
    e.push_back(static_cast<std::uint8_t>(right));
    put_be(e, static_cast<std::uint32_t>(strike), 4);
    put_be(e, static_cast<std::uint32_t>(date), 4);
    return record(e, fit);
  }
  TestBlob& stock(std::string_view root, std::string_view fit, std::int32_t date = 20240102) {
    std::vector<std::uint8_t> e = root_bytes(root);
    put_be(e, static_cast<std::uint32_t>(date), 4);
    return record(e, fit);
  }
  // A record of raw entry bytes and explicit block offsets into DATA.
  TestBlob& raw_record(const std::vector<std::uint8_t>& entry, std::int64_t start, std::int64_t end) {
    // The length prefix covers the entry alone, not the 20 bytes that follow it. The offsets are
    // written unchecked, so a test may give a reversed range or one beyond the data.
    put_be(index_, entry.size(), 2);
    index_.insert(index_.end(), entry.begin(), entry.end());
    put_be(index_, 0, 4);
    put_be(index_, static_cast<std::uint64_t>(start), 8);
    put_be(index_, static_cast<std::uint64_t>(end), 8);
    return *this;
  }
  // Adds block bytes without an index record; pair it with raw_record to point at them.
  TestBlob& data(std::string_view fit) {
    const auto b = from_hex(fit);
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
  }
  // Appends with no length prefix or offsets, which allows a cut-off or malformed record.
  TestBlob& index_bytes(const std::vector<std::uint8_t>& b) {
    index_.insert(index_.end(), b.begin(), b.end());
    return *this;
  }

  // Order: code count, codes, index length, data length, index, data. It changes nothing, so more
  // records can be added and the blob built again.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    put_be(out, codes_.size(), 4);
    for (auto c : codes_) put_be(out, static_cast<std::uint32_t>(c), 4);
    put_be(out, index_.size(), 8);
    put_be(out, data_.size(), 8);
    out.insert(out.end(), index_.begin(), index_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

  static std::vector<std::uint8_t> root_bytes(std::string_view root) {
    // The length takes one byte, so roots should stay within 255 characters.
    std::vector<std::uint8_t> e{static_cast<std::uint8_t>(root.size())};
    e.insert(e.end(), root.begin(), root.end());
    return e;
  }

 private:
  TestBlob& record(const std::vector<std::uint8_t>& entry, std::string_view fit) {
    // The start must be read before data() appends. Offsets are relative to the data section with
    // the end exclusive: blocks of 8 and 4 bytes get 0 to 8 and 8 to 12.
    const std::int64_t start = static_cast<std::int64_t>(data_.size());
    data(fit);
    return raw_record(entry, start, static_cast<std::int64_t>(data_.size()));
  }

  std::vector<std::int32_t> codes_;
  std::vector<std::uint8_t> index_;
  std::vector<std::uint8_t> data_;
};

}  // namespace velqor::flatfiles::test
