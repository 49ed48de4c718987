#include "core/dravoq/shard/band_spill.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/errors.hpp"
#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/decode/symbols.hpp"
#include "core/dravoq/shard/merge.hpp"

namespace velqor::shard {
namespace {

using decode::DecodedTicks;
using decode::SymbolColumn;

// --- the file -------------------------------------------------------------------------------

Status write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status read_at(int fd, std::uint64_t offset, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (n == 0) return std::unexpected(Error::io(EIO));  // the file lost what was written
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// --- the symbols of a block -----------------------------------------------------------------

// After a block's rows: how its rows name their symbol, in the settled form of a list (each
// row's own text, the one text of them all, or none).
enum class SymbolMode : std::uint8_t { NotRecorded = 0, UniformNone = 1, Uniform = 2, PerRow = 3 };

void put_text(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}

// Rows [first, first + count) of a list's settled symbol, written after the block's rows.
std::string symbol_section(const SymbolColumn& s, std::size_t first, std::size_t count) {
  std::string out;
  if (const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v)) {
    out.push_back(static_cast<char>(u->symbol ? SymbolMode::Uniform : SymbolMode::UniformNone));
    if (u->symbol) put_text(out, *u->symbol);
  } else if (const auto* p = std::get_if<SymbolColumn::PerRow>(&s.v)) {
    out.push_back(static_cast<char>(SymbolMode::PerRow));
    for (std::size_t i = first; i < first + count; ++i) {
      const bool known = i < p->symbols.size() && p->symbols[i];
      out.push_back(known ? 1 : 0);
      if (known) put_text(out, *p->symbols[i]);
    }
  } else {
    out.push_back(static_cast<char>(SymbolMode::NotRecorded));
  }
  return out;
}

class SectionReader {
 public:
  explicit SectionReader(std::string_view bytes) : rest_(bytes) {}
  bool byte(std::uint8_t& b) {
    if (rest_.empty()) return false;
    b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }
  bool text(std::string& out) {
    std::uint32_t n = 0;
    if (rest_.size() < sizeof n) return false;
    std::memcpy(&n, rest_.data(), sizeof n);
    rest_.remove_prefix(sizeof n);
    if (rest_.size() < n) return false;
    out.assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

std::optional<SymbolColumn> read_symbol_section(std::string_view bytes, std::size_t rows) {
  SectionReader in(bytes);
  std::uint8_t mode = 0;
  if (!in.byte(mode)) return std::nullopt;
  switch (static_cast<SymbolMode>(mode)) {
    case SymbolMode::NotRecorded:
      return SymbolColumn{};
    case SymbolMode::UniformNone:
      return SymbolColumn{SymbolColumn::Uniform{}};
    case SymbolMode::Uniform: {
      std::string text;
      if (!in.text(text)) return std::nullopt;
      return SymbolColumn{SymbolColumn::Uniform{std::move(text)}};
    }
    case SymbolMode::PerRow: {
      SymbolColumn::PerRow per_row;
      per_row.symbols.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        std::uint8_t known = 0;
        if (!in.byte(known)) return std::nullopt;
        if (!known) {
          per_row.symbols.emplace_back();
          continue;
        }
        std::string text;
        if (!in.text(text)) return std::nullopt;
        per_row.symbols.emplace_back(std::move(text));
      }
      return SymbolColumn{std::move(per_row)};
    }
  }
  return std::nullopt;
}

// A stretch of a block's settled symbol, as a symbol column of its own.
SymbolColumn symbol_slice(const SymbolColumn& s, std::size_t first, std::size_t count) {
  if (const auto* p = std::get_if<SymbolColumn::PerRow>(&s.v)) {
    SymbolColumn::PerRow out;
    out.symbols.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      out.symbols.push_back(i < p->symbols.size() ? p->symbols[i] : std::nullopt);
    }
    return {std::move(out)};
  }
  return s;
}

bool names_a_symbol(const SymbolColumn& s) {
  if (const auto* u = std::get_if<SymbolColumn::Uniform>(&s.v)) return u->symbol.has_value();
  return std::holds_alternative<SymbolColumn::PerRow>(s.v);
}

// --- blocks, runs and their merge ------------------------------------------------------------

struct Block {
  std::uint64_t offset;
  std::uint32_t rows;
  std::uint32_t symbol_bytes;  // the symbol section after the rows
};

// Rows of one band along which the order key never falls, in blocks of the file.
struct Run {
  std::size_t band;
  std::size_t seq;  // of the run within its band
  std::vector<std::size_t> blocks;
};

struct BandState {
  std::vector<std::string> headers;  // of its latest chunk: its stream's reference
  std::optional<std::size_t> run;    // the run its rows go on
  std::optional<ContractKey> last;   // the key of its last row
  std::size_t runs = 0;
};

// A block read back. Its rows are read into storage that is not cleared first, and that the
// next block read into it reuses.
template <class R>
struct LoadedBlock {
  std::unique_ptr<R[]> storage;
  std::size_t capacity = 0;
  std::span<const R> rows;
  SymbolColumn symbols;
};

// The rows a merge step hands out: rows, and the stretches of settled symbols they came with.
template <class R>
struct Stretches {
  decode::TickVec<R> rows;
  std::vector<std::pair<SymbolColumn, std::size_t>> symbols;  // a stretch's symbol, its rows

  std::size_t size() const { return rows.size(); }
  // The settled symbol of the rows handed out, as list_symbols gives it for the stretches.
  SymbolColumn settled() const {
    std::vector<decode::SymbolRun> runs;
    runs.reserve(symbols.size());
    for (const auto& [s, n] : symbols) runs.push_back({&s, 0, n});
    return decode::list_symbols(runs, rows.size());
  }
};

template <class R>
class BandSpillOf;

// The merge of a few runs (in their order for ties), read block by block: the row with the
// smallest key comes next, of the earliest run among those that share that key. Each cursor holds
// the block it is in.
template <class R>
class RunMerge {
 public:
  RunMerge(BandSpillOf<R>& spill, std::span<const Run> runs) : spill_(spill), runs_(runs) {
    cursors_.resize(runs.size());
  }

  // Loads each run's first block.
  Status start() {
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (Status s = advance(i); !s) return s;
    }
    return {};
  }

  // Appends up to `max_rows` rows to `out`, stretch by stretch; fewer only at the end.
  Status take(std::size_t max_rows, Stretches<R>& out) {
    while (out.size() < max_rows) {
      std::optional<std::size_t> best;
      ContractKey best_key{};
      for (std::size_t i = 0; i < cursors_.size(); ++i) {
        const Cursor& c = cursors_[i];
        if (!c.holds) continue;
        if (!best || c.key < best_key) {
          best = i;
          best_key = c.key;
        }
      }
      if (!best) return {};
      Cursor& c = cursors_[*best];
      const auto& rows = c.block.rows;
      std::size_t end = c.at + 1;
      const std::size_t limit = std::min(rows.size(), c.at + (max_rows - out.size()));
      while (end < limit && !(best_key < order_key(rows[end]))) ++end;
      out.rows.insert(out.rows.end(), rows.begin() + static_cast<std::ptrdiff_t>(c.at),
                      rows.begin() + static_cast<std::ptrdiff_t>(end));
      out.symbols.emplace_back(symbol_slice(c.block.symbols, c.at, end - c.at), end - c.at);
      c.at = end;
      if (c.at == rows.size()) {
        if (Status s = advance(*best); !s) return s;
      } else {
        c.key = order_key(rows[c.at]);
      }
    }
    return {};
  }

 private:
  struct Cursor {
    std::size_t next = 0;  // the run's next block
    LoadedBlock<R> block;
    bool holds = false;  // a block with rows is in `block`
    std::size_t at = 0;
    ContractKey key{};  // of the row at `at`
  };

  Status advance(std::size_t i) {
    Cursor& c = cursors_[i];
    c.holds = false;
    c.at = 0;
    const Run& run = runs_[i];
    while (c.next < run.blocks.size()) {
      if (Status s = spill_.load(run.blocks[c.next++], c.block); !s) return s;
      if (c.block.rows.empty()) continue;
      c.holds = true;
      c.key = order_key(c.block.rows[0]);
      return {};
    }
    return {};
  }

  BandSpillOf<R>& spill_;
  std::span<const Run> runs_;
  std::vector<Cursor> cursors_;
};

Error not_this_kind() {
  return Error::internal("band spill: a chunk of another kind of rows than the spill's");
}

template <class R>
class BandSpillOf final : public BandSpill {
 public:
  explicit BandSpillOf(int fd) : fd_(fd) {}
  ~BandSpillOf() override { ::close(fd_); }
  BandSpillOf(const BandSpillOf&) = delete;
  BandSpillOf& operator=(const BandSpillOf&) = delete;

  Status add(decode::AnyDecoded chunk, const ChunkOrigin& origin) override {
    auto* ticks = std::get_if<DecodedTicks<R>>(&chunk);
    if (ticks == nullptr || started_) return std::unexpected(not_this_kind());
    if (bands_.size() < std::max(origin.bands, origin.band + 1)) {
      bands_.resize(std::max(origin.bands, origin.band + 1));
    }
    BandState& band = bands_[origin.band];
    band.headers = origin.headers;
    const auto& rows = ticks->rows;
    if (rows.empty()) return {};
    any_symbol_ = any_symbol_ || names_a_symbol(ticks->columns.symbols);
    rows_ += rows.size();
    // Cut where the key falls (a new run of the band) and at the block size.
    std::size_t first = 0;
    while (first < rows.size()) {
      if (!band.run || (band.last && order_key(rows[first]) < *band.last)) {
        band.run = runs_.size();
        runs_.push_back({origin.band, band.runs++, {}});
      }
      std::size_t end = first + 1;
      const std::size_t limit = std::min(rows.size(), first + rows_per_block_);
      band.last = order_key(rows[first]);
      while (end < limit) {
        const ContractKey k = order_key(rows[end]);
        if (k < *band.last) break;
        band.last = k;
        ++end;
      }
      auto block = write_block(std::span(rows.data() + first, end - first),
                               symbol_section(ticks->columns.symbols, first, end - first));
      if (!block) return std::unexpected(std::move(block.error()));
      runs_[*band.run].blocks.push_back(*block);
      first = end;
    }
    return {};
  }

  Result<std::optional<decode::AnyDecoded>> next(std::size_t max_rows) override {
    if (!started_) {
      started_ = true;
      if (Status s = start(); !s) return std::unexpected(std::move(s.error()));
    }
    if (done_) return std::optional<decode::AnyDecoded>{};
    Stretches<R> out;
    max_rows = std::max<std::size_t>(max_rows, 1);
    out.rows.reserve(std::min<std::uint64_t>(max_rows, rows_));
    if (Status s = merge_->take(max_rows, out); !s) {
      return std::unexpected(std::move(s.error()));
    }
    if (out.size() == 0) {
      done_ = true;
      if (rows_ > 0 || gave_empty_) return std::optional<decode::AnyDecoded>{};
      gave_empty_ = true;
    }
    SymbolColumn symbols = out.settled();
    // A stretch of rows without a symbol in a pull whose other rows name one: the merged list
    // names a symbol per row there, the empty text.
    if (std::holds_alternative<SymbolColumn::NotRecorded>(symbols.v) && any_symbol_) {
      symbols = {SymbolColumn::PerRow{
          std::vector<std::optional<std::string>>(out.size(), std::string{})}};
    }
    const std::size_t n = out.size();
    const decode::SymbolRun all{&symbols, 0, n};
    DecodedTicks<R> list{
        std::move(out.rows),
        columns::list_columns(decode::RowTraits<R>::kind, decode::header_views(reference_),
                              n == 0 ? std::span<const decode::SymbolRun>{}
                                     : std::span<const decode::SymbolRun>(&all, 1),
                              n)};
    return std::optional<decode::AnyDecoded>(
        std::in_place, std::in_place_index<static_cast<std::size_t>(decode::RowTraits<R>::kind)>,
        std::move(list));
  }

  std::uint64_t rows() const override { return rows_; }

  Status load(std::size_t index, LoadedBlock<R>& out) const {
    const Block& b = blocks_[index];
    if (out.capacity < b.rows) {
      out.storage.reset(new R[b.rows]);
      out.capacity = b.rows;
    }
    out.rows = std::span<const R>(out.storage.get(), b.rows);
    const std::size_t row_bytes = std::size_t{b.rows} * sizeof(R);
    if (Status s = read_at(fd_, b.offset, out.storage.get(), row_bytes); !s) return s;
    std::string section(b.symbol_bytes, '\0');
    if (Status s = read_at(fd_, b.offset + row_bytes, section.data(), section.size()); !s) {
      return s;
    }
    auto symbols = read_symbol_section(section, b.rows);
    if (!symbols) return std::unexpected(Error::io(EIO));
    out.symbols = std::move(*symbols);
    return {};
  }

 private:
  Result<std::size_t> write_block(std::span<const R> rows, const std::string& symbols) {
    const std::size_t row_bytes = rows.size() * sizeof(R);
    if (Status s = write_at(fd_, end_, rows.data(), row_bytes); !s) {
      return std::unexpected(std::move(s.error()));
    }
    if (Status s = write_at(fd_, end_ + row_bytes, symbols.data(), symbols.size()); !s) {
      return std::unexpected(std::move(s.error()));
    }
    blocks_.push_back({end_, static_cast<std::uint32_t>(rows.size()),
                       static_cast<std::uint32_t>(symbols.size())});
    end_ += row_bytes + symbols.size();
    return blocks_.size() - 1;
  }

  // The merge's header check, in band order; the runs in their order for ties (band, then the
  // order within the band), merged in passes down to kMaxMergedRuns.
  Status start() {
    decode::ReferenceHeaders reference;
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      if (auto ok = reference.admit(decode::header_views(bands_[b].headers), b); !ok) {
        return std::unexpected(decode::to_error(std::move(ok.error())));
      }
    }
    reference_ = std::move(reference).take();
    std::stable_sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) {
      return a.band != b.band ? a.band < b.band : a.seq < b.seq;
    });
    while (runs_.size() > kMaxMergedRuns) {
      std::vector<Run> merged;
      for (std::size_t at = 0; at < runs_.size(); at += kMaxMergedRuns) {
        const std::size_t n = std::min(kMaxMergedRuns, runs_.size() - at);
        auto run = merge_pass(std::span<const Run>(runs_).subspan(at, n));
        if (!run) return std::unexpected(std::move(run.error()));
        merged.push_back(std::move(*run));
      }
      runs_ = std::move(merged);
    }
    merge_.emplace(*this, runs_);
    return merge_->start();
  }

  // The runs merged into one run at the end of the file, in blocks of the block size; each block's
  // symbol in the settled form of its rows.
  Result<Run> merge_pass(std::span<const Run> runs) {
    Run out{runs.front().band, runs.front().seq, {}};
    RunMerge<R> merge(*this, runs);
    if (Status s = merge.start(); !s) return std::unexpected(std::move(s.error()));
    for (;;) {
      Stretches<R> part;
      part.rows.reserve(rows_per_block_);
      if (Status s = merge.take(rows_per_block_, part); !s) {
        return std::unexpected(std::move(s.error()));
      }
      if (part.size() == 0) return out;
      auto block = write_block(std::span<const R>(part.rows.data(), part.size()),
                               symbol_section(part.settled(), 0, part.size()));
      if (!block) return std::unexpected(std::move(block.error()));
      out.blocks.push_back(*block);
    }
  }

  static constexpr std::size_t rows_per_block_ =
      std::max<std::size_t>(1, kSpillBlockBytes / sizeof(R));

  int fd_;
  std::uint64_t end_ = 0;
  std::vector<Block> blocks_;
  std::vector<Run> runs_;
  std::vector<BandState> bands_;
  std::vector<std::string> reference_;
  std::uint64_t rows_ = 0;
  bool any_symbol_ = false;
  bool started_ = false, done_ = false, gave_empty_ = false;
  std::optional<RunMerge<R>> merge_;
};

template <std::size_t... I>
Result<std::unique_ptr<BandSpill>> make_for(decode::TickKind kind, int fd,
                                            std::index_sequence<I...>) {
  using Make = std::unique_ptr<BandSpill> (*)(int);
  static constexpr Make makers[] = {[](int f) -> std::unique_ptr<BandSpill> {
    using R = typename std::variant_alternative_t<I, decode::AnyRows>::value_type;
    if constexpr (std::is_trivially_copyable_v<R>) {
      return std::make_unique<BandSpillOf<R>>(f);
    } else {
      return nullptr;
    }
  }...};
  auto spill = makers[static_cast<std::size_t>(kind)](fd);
  if (!spill) {
    ::close(fd);
    return std::unexpected(Error::internal(
        fmt::format("band spill: rows of {} own text and are never cut into bands",
                    decode::tick_class_name(kind))));
  }
  return spill;
}

}  // namespace

Result<std::unique_ptr<BandSpill>> make_band_spill(decode::TickKind kind, int fd) {
  return make_for(kind, fd, std::make_index_sequence<decode::kTickKindCount>{});
}

}  // namespace velqor::shard
