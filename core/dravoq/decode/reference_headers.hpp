// The header rule that joins the chunks of one response (and the bands of one pull): the first
// non-empty header list becomes the reference; a chunk with an empty list is read under it; any
// other list must equal it entry for entry, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dravoq/decode/cell.hpp"
#include "core/dravoq/decode/headers.hpp"

namespace velqor::decode {

class ReferenceHeaders {
 public:
  // Checks the header list of chunk `index` (counted from 0, chunks without headers included):
  // true when it became the reference. A list that differs from the reference is
  // ChunkHeaderDrift, and the reference stays as it was.
  ExtractResult<bool> admit(HeaderList headers, std::uint64_t index);

  // Entry for entry, byte for byte.
  bool same_as(HeaderList headers) const;

  bool empty() const { return names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }
  std::vector<std::string> take() && { return std::move(names_); }

 private:
  std::vector<std::string> names_;
};

// Views of owned header texts, for the lookups that take a HeaderList.
std::vector<std::string_view> header_views(const std::vector<std::string>& headers);

}  // namespace velqor::decode
