/*
 * Turns a downloaded blob into column storage and serves its cells back by row or by column. The
 * walk over the blob first calls the builder's header step, which lays out the columns, and then
 * its block step per INDEX record, which appends that block's cells. Every lookup goes through the
 * column's kind, which picks the integer or the float store, and its slot there. The accessors
 * check the kind but no index, so callers keep rows and columns in range.
 */
#include "core/flatfiles/decoded_row.hpp"

#include "core/flatfiles/column_table.hpp"
#include "core/flatfiles/convert.hpp"
#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/number_text.hpp"

namespace velqor::flatfiles {

FlatFileValue FlatFileRows::value(std::size_t row, std::size_t column) const {
  if (columns_[column].kind == ValueKind::Float) return floats_[slot_[column]][row];
  return ints_[slot_[column]][row];
}

std::span<const std::int32_t> FlatFileRows::integers(std::size_t column) const {
  // A column of the other kind gives an empty span, the same answer as a decode without rows.
  if (columns_[column].kind != ValueKind::Integer) return {};
  return ints_[slot_[column]];
}

std::span<const double> FlatFileRows::floats(std::size_t column) const {
  if (columns_[column].kind != ValueKind::Float) return {};
  return floats_[slot_[column]];
}

FlatFileRow FlatFileRows::row(std::size_t i) const {
  FlatFileRow r{contract(i), {}};
  r.values.reserve(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) r.values.emplace_back(columns_[c].name, value(i, c));
  return r;
}

// Fills the columns block by block: each block's rows are transposed into the columns while
// they are in cache.
class RowsBuilder final : public BlockConsumer {
 public:
  RowsBuilder(FlatFileSecType sec_type, const std::stop_token& stop) : stop_(stop) {
    rows_.sec_type_ = sec_type;
  }

  Status header(const FlatFileHeader& h) {
    price_type_column_ = h.price_type_column;
    // Maps each output column to its position in the raw row; block() relies on this order
    // matching columns_.
    positions_ = output_positions(h.columns.size(), h.price_type_column);
    for (const std::size_t p : positions_) {
      const FlatFileColumn& c = h.columns[p];
      // Without a price type column there is no scale to apply, so price columns stay raw
      // integers.
      const bool price = h.price_type_column && is_price_scaled(c.kind);
      rows_.columns_.push_back({column_name(c.kind, c.code), price ? ValueKind::Float : ValueKind::Integer});
      // Slots count per store: kinds Integer, Float, Integer get slots 0, 0, 1.
      if (price) {
        rows_.slot_.push_back(rows_.floats_.size());
        rows_.floats_.emplace_back();
      } else {
        rows_.slot_.push_back(rows_.ints_.size());
        rows_.ints_.emplace_back();
      }
    }
    return {};
  }

  Status block(const IndexEntry& e, const RowBuffer& rows) override {
    if (stop_.stop_requested()) return std::unexpected(stopped_error());
    const std::size_t n = rows.rows();
    // An empty block leaves no contract behind, so each stored contract has at least one row.
    if (n == 0) return {};
    const auto contract = static_cast<std::uint32_t>(rows_.contracts_.size());
    // The strike turns from thousandths into units: 150500 becomes 150.5.
    rows_.contracts_.push_back(RowContract{
        e.root, e.expiration, e.strike ? std::optional<double>(*e.strike / 1000.0) : std::nullopt,
        e.right});
    rows_.contract_of_.insert(rows_.contract_of_.end(), n, contract);
    for (std::size_t c = 0; c < positions_.size(); ++c) {
      const std::size_t p = positions_[c];
      if (rows_.columns_[c].kind == ValueKind::Integer) {
        auto& out = rows_.ints_[rows_.slot_[c]];
        for (std::size_t i = 0; i < n; ++i) out.push_back(rows.row(i)[p]);
        continue;
      }
      auto& out = rows_.floats_[rows_.slot_[c]];
      for (std::size_t i = 0; i < n; ++i) {
        const auto row = rows.row(i);
        // The price type comes from the same raw row, so the scale may change from row to row.
        auto v = price_cell_to_f64(row[p], row[*price_type_column_]);
        // Columns may differ in length at this point; the error ends the walk and the partial rows
        // are never handed out.
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
      }
    }
    return {};
  }

  FlatFileRows take() && { return std::move(rows_); }

 private:
  // Only a reference: the token must outlive the builder, as the by-value parameter of
  // decode_rows_from_blob does.
  const std::stop_token& stop_;
  FlatFileRows rows_;
  std::optional<std::size_t> price_type_column_;
  std::vector<std::size_t> positions_;
};

Result<FlatFileRows> decode_rows_from_blob(std::span<const std::uint8_t> blob,
                                           FlatFileSecType sec_type, std::stop_token stop) {
  RowsBuilder builder(sec_type, stop);
  Status s = walk_blob(
      blob, sec_type, [&](const FlatFileHeader& h) { return builder.header(h); }, builder);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(builder).take();
}

Result<FlatFileRows> decode_rows(const std::filesystem::path& path, FlatFileSecType sec_type,
                                 std::stop_token stop) {
  auto blob = read_blob_file(path);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return decode_rows_from_blob(*blob, sec_type, std::move(stop));
}

}  // namespace velqor::flatfiles
