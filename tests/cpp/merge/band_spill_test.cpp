// The band spill against the band merge it stands in for: the same bands cut into chunks, handed
// over interleaved in many orders, come back as the merge's rows, columns and symbols, through as
// many merge passes as the runs take; its header check fails as the merge's does.
#include "core/dravoq/shard/band_spill.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/columns/column_set.hpp"
#include "core/dravoq/decode/reference_headers.hpp"
#include "core/dravoq/shard/merge.hpp"
#include "tests/cpp/merge/fixtures.hpp"

namespace velqor::shard {
namespace {

using namespace decode::testing;  // NOLINT
using decode::BandTicks;
using decode::DecodedTicks;
using decode::SymbolColumn;
using decode::TradeTick;


// A file that has no name, so that nothing is left behind.
int anonymous_file() {
  const char* dir = std::getenv("TMPDIR");
  const int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << "O_TMPFILE";
  return fd;
}

using Row = TradeRow;

BandTicks<TradeTick> band(const std::vector<Row>& rows, SymbolColumn symbols = not_recorded(),
                          Strings headers = kTradeHeaders) {
  return trade_band(rows, std::move(symbols), std::move(headers));
}

// Each row's symbol text as the list shows it, or nothing for a list without symbols.
std::vector<std::optional<std::string>> shown_symbols(const columns::ColumnSet& c, std::size_t n) {
  if (const std::string* s = c.symbol()) return std::vector<std::optional<std::string>>(n, *s);
  if (const auto* per_row = c.row_symbols()) {
    std::vector<std::optional<std::string>> out;
    for (const auto& s : *per_row) out.push_back(s.value_or(""));
    return out;
  }
  return std::vector<std::optional<std::string>>(n);
}

// A chunk of the band's rows [first, first + n), with the columns and symbol the chunk stream
// gives it.
decode::AnyDecoded chunk_of(const BandTicks<TradeTick>& b, std::size_t first, std::size_t n) {
  DecodedTicks<TradeTick> out;
  out.rows.insert(out.rows.end(), b.rows.begin() + static_cast<std::ptrdiff_t>(first),
                  b.rows.begin() + static_cast<std::ptrdiff_t>(first + n));
  const decode::SymbolRun run{&b.symbols, first, n};
  out.columns = columns::list_columns(
      decode::TickKind::Trade, decode::header_views(b.headers),
      n == 0 ? std::span<const decode::SymbolRun>{} : std::span<const decode::SymbolRun>(&run, 1),
      n);
  return decode::AnyDecoded(std::in_place_type<DecodedTicks<TradeTick>>, std::move(out));
}

struct Spilled {
  std::string error;  // "" when every step worked
  std::vector<std::int32_t> ids;
  std::vector<std::optional<std::string>> symbols;
  std::vector<columns::ColumnSet> batches;  // each batch's columns
};

// The bands cut into chunks of up to `chunk_rows` rows (an empty chunk for a band without rows),
// handed to a spill in an order drawn from `seed` that keeps each band's chunks in order, then
// read back in batches of `batch_rows`.
Spilled spill(const std::vector<BandTicks<TradeTick>>& bands, std::size_t chunk_rows,
              unsigned seed, std::size_t batch_rows, off_t* file_size = nullptr) {
  struct Piece {
    std::size_t band, first, n;
  };
  std::vector<std::vector<Piece>> per_band(bands.size());
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const std::size_t rows = bands[b].rows.size();
    if (rows == 0) per_band[b].push_back({b, 0, 0});
    for (std::size_t at = 0; at < rows; at += chunk_rows) {
      per_band[b].push_back({b, at, std::min(chunk_rows, rows - at)});
    }
  }
  std::mt19937 draw(seed);
  std::vector<std::size_t> next(bands.size(), 0);
  const int fd = anonymous_file();
  const int watch = ::dup(fd);  // what the file holds once the rows were read back
  auto made = make_band_spill(decode::TickKind::Trade, fd);
  Spilled out;
  if (!made) {
    out.error = made.error().display();
    ::close(watch);
    return out;
  }
  auto& s = **made;
  for (;;) {
    std::vector<std::size_t> open;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      if (next[b] < per_band[b].size()) open.push_back(b);
    }
    if (open.empty()) break;
    const std::size_t b = open[draw() % open.size()];
    const Piece p = per_band[b][next[b]++];
    if (auto ok = s.add(chunk_of(bands[b], p.first, p.n), {b, bands.size(), bands[b].headers});
        !ok) {
      out.error = ok.error().display();
      ::close(watch);
      return out;
    }
  }
  for (;;) {
    auto batch = s.next(batch_rows);
    if (!batch) {
      out.error = batch.error().display();
      ::close(watch);
      return out;
    }
    if (!*batch) {
      struct stat st {};
      if (file_size != nullptr && ::fstat(watch, &st) == 0) *file_size = st.st_size;
      ::close(watch);
      return out;
    }
    const auto& t = std::get<DecodedTicks<TradeTick>>(**batch);
    EXPECT_LE(t.rows.size(), batch_rows);
    for (const TradeTick& r : t.rows) out.ids.push_back(r.ms_of_day);
    for (auto& sym : shown_symbols(t.columns, t.rows.size())) out.symbols.push_back(sym);
    out.batches.push_back(t.columns);
  }
}

struct Merged {
  std::string error;
  std::vector<std::int32_t> ids;
  std::vector<std::optional<std::string>> symbols;
  columns::ColumnSet columns;
};

Merged merge(std::vector<BandTicks<TradeTick>> bands) {
  auto merged = merge_band_tables(std::move(bands));
  Merged out;
  if (!merged) {
    out.error = merged.error().display();
    return out;
  }
  for (const TradeTick& r : merged->rows) out.ids.push_back(r.ms_of_day);
  out.symbols = shown_symbols(merged->columns, merged->rows.size());
  out.columns = merged->columns;
  return out;
}

// Checks the spill against the merge for several cuts, interleavings and batch sizes.
void expect_merge_order(const std::string& name, const std::vector<BandTicks<TradeTick>>& bands) {
  const Merged want = merge(bands);
  ASSERT_EQ(want.error, "") << name;
  for (const std::size_t chunk_rows : {1, 3, 1000, 5000}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      for (const std::size_t batch_rows : {1, 2, 4096}) {
        SCOPED_TRACE(name + ": chunks of " + std::to_string(chunk_rows) + ", seed " +
                     std::to_string(seed) + ", batches of " + std::to_string(batch_rows));
        const Spilled got = spill(bands, chunk_rows, seed, batch_rows);
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.symbols, want.symbols);
        ASSERT_FALSE(got.batches.empty());
        for (const auto& c : got.batches) EXPECT_EQ(c.columns, want.columns.columns);
      }
    }
  }
}

TEST(BandSpill, GivesBackTheMergesOrderHoweverTheChunksInterleave) {
  const std::vector<std::pair<std::string, std::vector<BandTicks<TradeTick>>>> cases = {
      {"stock rows keep band order",
       {band({{3}, {1}}), band({}), band({{2}, {7}, {5}}), band({{4}})}},
      {"two date bands of two contracts",
       {band({{1, kJan, 100, C}, {2, kJan, 100, C}, {3, kJan, 105, C}, {4, kJan, 105, C}}),
        band({{5, kJan, 100, C}, {6, kJan, 100, C}, {7, kJan, 105, C}, {8, kJan, 105, C}})}},
      {"call bands before put bands",
       {band({{1, kJan, 100, C}, {2, kJan, 105, C}}), band({{3, kJan, 100, C}, {4, kJan, 105, C}}),
        band({{5, kJan, 100, P}, {6, kJan, 105, P}}),
        band({{7, kJan, 100, P}, {8, kJan, 105, P}})}},
      {"runs A, B, A in one band",
       {band({{1, kJan, 100, C}, {2, kJan, 105, C}, {3, kJan, 100, C}}),
        band({{4, kJan, 105, C}, {5, kJan, 100, C}})}},
      {"expirations ascend across bands, 0 last",
       {band({{1, kFeb, 1, C}, {2, 0, 1, C}}), band({{3, kJan, 1, C}, {4, -5, 1, P}})}},
      {"one symbol for every band",
       {band({{1}, {2}}, uniform("SPY")), band({{3}}, uniform("SPY"))}},
      {"a symbol per band", {band({{1}, {2}}, uniform("SPY")), band({{3}}, uniform("QQQ"))}},
      {"a band without symbols among bands with one",
       {band({{1, kJan, 1, C}}, uniform("SPY")),
        band({{2, kJan, 1, C}, {3, kJan, 2, C}, {5, kJan, 3, C}, {6, kJan, 4, C}}),
        band({{4, kJan, 2, P}}, per_row({"A", std::nullopt}))}},
      {"no header names a symbol",
       {band({{1}}, not_recorded(), {"ms_of_day", "price"}),
        band({{2}}, not_recorded(), {"ms_of_day", "price"})}},
  };
  for (const auto& [name, bands] : cases) expect_merge_order(name, bands);
}

// Rows beyond one block of the file, and bands whose keys fall at every row, so that the runs
// outnumber what one merge takes and are merged in passes first: the passes write the runs they
// merge to the file again, which fewer runs never do.
TEST(BandSpill, ManyBlocksAndMoreRunsThanOneMergeTakes) {
  const std::size_t per_block = kSpillBlockBytes / sizeof(TradeTick);
  std::vector<BandTicks<TradeTick>> bands;
  std::int32_t id = 0;
  std::mt19937 draw(7);
  for (int b = 0; b < 4; ++b) {
    std::vector<Row> rows;
    const std::size_t n = b == 0 ? 3 * per_block + 5 : 400;
    for (std::size_t i = 0; i < n; ++i) {
      // Band 0 ascends through its contracts; the others fall at every row, or draw at random.
      const double strike = b == 0   ? 100.0 + static_cast<double>(i / 50)
                            : b == 1 ? 1000.0 - static_cast<double>(i)
                                     : 100.0 + static_cast<double>(draw() % 40);
      rows.push_back({id++, i % 7 == 0 ? kFeb : kJan, strike, draw() % 2 ? C : P});
    }
    bands.push_back(band(rows, b == 3 ? uniform("QQQ") : uniform("SPY")));
  }
  const Merged want = merge(bands);
  ASSERT_EQ(want.error, "");
  const auto rows_bytes = static_cast<off_t>(want.ids.size() * sizeof(TradeTick));
  for (const std::size_t chunk_rows : {7, 997}) {
    SCOPED_TRACE(chunk_rows);
    off_t written = 0;
    const Spilled got = spill(bands, chunk_rows, 11, 1000, &written);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.ids.size(), want.ids.size());
    EXPECT_TRUE(got.ids == want.ids);
    EXPECT_TRUE(got.symbols == want.symbols);
    EXPECT_GT(written, rows_bytes + rows_bytes / 4);
  }
  // One run per band: a single merge, the rows written once.
  std::vector<BandTicks<TradeTick>> sorted = {band({{1, kJan, 1, C}, {2, kJan, 2, C}}),
                                              band({{3, kJan, 1, C}})};
  off_t written = 0;
  ASSERT_EQ(spill(sorted, 1, 1, 10, &written).error, "");
  EXPECT_LT(written, static_cast<off_t>(3 * sizeof(TradeTick) + 64));
}

TEST(BandSpill, AnEmptyPullGivesOneEmptyListWithTheMergesColumns) {
  const std::vector<BandTicks<TradeTick>> bands = {band({}), band({})};
  const Merged want = merge(bands);
  const Spilled got = spill(bands, 5, 1, 10);
  ASSERT_EQ(got.error, "");
  EXPECT_TRUE(got.ids.empty());
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0], want.columns);
}

TEST(BandSpill, HeaderListsAreCheckedAsTheMergeChecksThem) {
  const Strings other = {"ms_of_day", "price", "root"};
  const std::vector<std::vector<BandTicks<TradeTick>>> cases = {
      {band({{1}}), band({{2}}, not_recorded(), other)},
      {band({}, not_recorded(), {}), band({{1}}, not_recorded(), other), band({{2}})},
      // The merge's reference is the first band's, whichever band's chunk came first.
      {band({{1}}, not_recorded(), other), band({{2}}), band({{3}})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Merged want = merge(cases[i]);
    ASSERT_NE(want.error, "");
    for (const unsigned seed : {1u, 2u, 5u}) {
      EXPECT_EQ(spill(cases[i], 1, seed, 10).error, want.error);
    }
  }
}

TEST(BandSpill, AFullDiskIsTheFilesError) {
  const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto made = make_band_spill(decode::TickKind::Trade, fd);
  ASSERT_TRUE(made);
  const auto b = band({{1}, {2}});
  auto ok = (*made)->add(chunk_of(b, 0, 2), {0, 2, kTradeHeaders});
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().display().find("No space left on device"), std::string::npos)
      << ok.error().display();
}

TEST(BandSpill, RefusesRowsThatOwnText) {
  auto made = make_band_spill(decode::TickKind::OptionContract, anonymous_file());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().display().find("OptionContract"), std::string::npos);
}

}  // namespace
}  // namespace velqor::shard
