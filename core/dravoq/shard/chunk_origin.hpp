// Where a chunk of a pull comes from: its band of a pull cut into bands (band 0 of 1 for a single
// stream) and the header list its stream's rows are read under, so that a consumer can rebuild
// the order and the columns the buffered merge (merge.hpp) gives the same pull.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velqor::shard {

struct ChunkOrigin {
  std::size_t band = 0;
  std::size_t bands = 1;
  std::vector<std::string> headers;
};

}  // namespace velqor::shard
