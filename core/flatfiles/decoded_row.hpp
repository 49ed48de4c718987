// The rows of one flat-file pull, for the Python row list. All rows of one decode share one
// header, so the column names and kinds are held once and the cells as columns: an Int32 column
// per raw column, a Float64 column per price column (scaled by each row's price type). Each row
// refers to the contract of its INDEX record. Immutable once built; any number of threads may
// read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"

namespace velqor::flatfiles {

enum class ValueKind : std::uint8_t { Integer, Float };

struct RowColumn {
  std::string name;  // not unique: two columns of one kind share it
  ValueKind kind;
};

// The contract fields a row shows: the entry's root, and for options its expiration, its strike
// in currency units (thousandths / 1000) and its right.
struct RowContract {
  std::string symbol;
  std::optional<std::int32_t> expiration;
  std::optional<double> strike;
  std::optional<char> right;
  friend bool operator==(const RowContract&, const RowContract&) = default;
};

using FlatFileValue = std::variant<std::int32_t, double>;

// One row as a value, for callers that want it whole (tests, small consumers).
struct FlatFileRow {
  RowContract contract;
  std::vector<std::pair<std::string, FlatFileValue>> values;
  friend bool operator==(const FlatFileRow&, const FlatFileRow&) = default;
};

class FlatFileRows {
 public:
  std::size_t size() const { return contract_of_.size(); }
  bool empty() const { return contract_of_.empty(); }
  FlatFileSecType sec_type() const { return sec_type_; }

  // The pairs' names and kinds, in output order.
  const std::vector<RowColumn>& columns() const { return columns_; }
  const RowContract& contract(std::size_t row) const { return contracts_[contract_of_[row]]; }
  FlatFileValue value(std::size_t row, std::size_t column) const;
  // The cells of an Integer column, or of a Float column, one per row.
  std::span<const std::int32_t> integers(std::size_t column) const;
  std::span<const double> floats(std::size_t column) const;

  // The distinct contracts and, per row, the index of its contract.
  const std::vector<RowContract>& contracts() const { return contracts_; }
  std::span<const std::uint32_t> contract_indices() const { return contract_of_; }

  FlatFileRow row(std::size_t i) const;

 private:
  friend class RowsBuilder;
  FlatFileSecType sec_type_ = FlatFileSecType::Option;
  std::vector<RowColumn> columns_;
  std::vector<std::size_t> slot_;  // per column: its index in ints_ or floats_
  std::vector<std::vector<std::int32_t>> ints_;
  std::vector<std::vector<double>> floats_;
  std::vector<RowContract> contracts_;
  std::vector<std::uint32_t> contract_of_;
};

// Decodes a whole blob into rows in blob order; any error discards every row. A stop request is
// honoured between blocks.
Result<FlatFileRows> decode_rows_from_blob(std::span<const std::uint8_t> blob,
                                           FlatFileSecType sec_type, std::stop_token stop = {});
// The same for the blob file at `path` (read whole into memory first).
Result<FlatFileRows> decode_rows(const std::filesystem::path& path, FlatFileSecType sec_type,
                                 std::stop_token stop = {});

}  // namespace velqor::flatfiles
