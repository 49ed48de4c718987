// The four output formats of a blob converted to a file (CSV, JSONL, JSON, HTML): one row model
// and four emitters. Each row is first turned into its cells (the contract prefix and one number
// per output column, prices scaled by the row's price type); an emitter then only lays the cells
// out. Called in a fixed order: write_header once, write_row per row, finish once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/flatfiles/buffered_file.hpp"
#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/format_table.hpp"

namespace velqor::flatfiles {

class FlatFileWriter {
 public:
  virtual ~FlatFileWriter() = default;
  virtual Status write_header() = 0;
  // A row of the blob: its block's entry and one value per header column (missing ones read 0).
  virtual Status write_row(const IndexEntry& entry, std::span<const std::int32_t> values) = 0;
  // Ends the document, flushes and closes the file (closed also when this fails).
  virtual Status finish() = 0;
};

// The writer of `format` over `out`; it keeps its own copy of the columns.
std::unique_ptr<FlatFileWriter> make_writer(FlatFileFormat format, BufferedFile out,
                                            FlatFileSecType sec_type,
                                            std::vector<FlatFileColumn> columns,
                                            std::optional<std::size_t> price_type_column);

}  // namespace velqor::flatfiles
