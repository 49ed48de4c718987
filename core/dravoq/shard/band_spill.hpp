// The rows of a chunk stream cut into bands, kept in a file as their chunks arrive (however the
// bands interleave) and handed back in the order the buffered merge (merge.hpp) gives the same
// pull: bands in plan order, the rows of the kinds with contract columns stably in contract order,
// under the merge's header check and with the merged list's columns and symbol.
//
// Memory holds a few words per block of the file and, while rows are handed back, one block per
// run being merged. A run is a stretch of one band's rows along which the order key never falls
// (one per band when a server sends a band in contract order, as servers do); at most
// kMaxMergedRuns runs are merged at once, and more are first merged in passes through the file.
// asio-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/shard/chunk_origin.hpp"
#include "core/error/error.hpp"

namespace velqor::shard {

// Rows of one block of the file: a quarter of a megabyte of rows, at least one row.
inline constexpr std::size_t kSpillBlockBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMaxMergedRuns = 64;

class BandSpill {
 public:
  virtual ~BandSpill() = default;

  // One chunk of band `origin.band` of `origin.bands`, its rows written to the file; a band's
  // chunks come in the band's order. A failure of the file (a full disk) is its Io error.
  virtual Status add(decode::AnyDecoded chunk, const ChunkOrigin& origin) = 0;

  // Once every chunk was added: the next rows in the merge's order, at most `max_rows` (at least
  // one) of them, with the columns and symbol the merged list gives them; nullopt after the last.
  // A pull without rows gives one empty list first. The first call checks the bands' header lists
  // as the merge does, and fails as the merge would.
  virtual Result<std::optional<decode::AnyDecoded>> next(std::size_t max_rows) = 0;

  // The rows added so far.
  virtual std::uint64_t rows() const = 0;
};

// A spill of rows of `kind` into the file `fd`, open for reading and writing, which the spill owns
// from here on (closed with it, also when this fails). The kinds whose rows own text (contract
// lists, whose endpoint is never cut into bands) are refused.
Result<std::unique_ptr<BandSpill>> make_band_spill(decode::TickKind kind, int fd);

}  // namespace velqor::shard
