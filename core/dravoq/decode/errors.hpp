// Failures of decoding a response, at three levels: unpacking a chunk, decoding a whole table,
// and reading one column or cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velqor::decode {

struct DecompressErrorKind {
  struct Zstd {
    std::string name;
  };
  struct UnknownAlgorithm {
    std::int32_t algo;
  };
  struct MessageTooLarge {
    std::uint64_t size;
    std::uint64_t max;
  };
  std::variant<Zstd, UnknownAlgorithm, MessageTooLarge> v;

  std::string display() const;
  std::string debug() const;
};

struct DecodeErrorKind {
  struct TruncatedRow {
    std::uint64_t row_idx, expected_columns, actual_columns;
  };
  struct ColumnTypeMismatch {
    std::uint64_t row_idx;
    std::string column_name, expected, actual;
  };
  struct Protobuf {
    std::string text;
  };
  struct Codec {
    std::string text;
  };
  struct Arrow {
    std::string text;
  };
  std::variant<TruncatedRow, ColumnTypeMismatch, Protobuf, Codec, Arrow> v;

  std::string display() const;
  std::string debug() const;
};

// Names are fixed texts of the program (header, field and cell-kind names), so they are views.
struct ExtractError {
  struct TypeMismatch {
    std::uint64_t column;
    std::string_view expected, observed;
  };
  struct ColumnTypeMismatch {
    std::string_view header;
    std::uint64_t column, row;
    std::string_view expected, observed;
  };
  struct MissingCell {
    std::uint64_t column;
  };
  struct MissingRequiredHeader {
    std::string_view header;
    std::uint64_t rows;
    std::string available;
  };
  struct ChunkHeaderDrift {
    std::uint64_t chunk_index;
    std::string first, chunk;
  };
  struct InvalidDate {
    std::string raw;
  };
  struct InvalidTime {
    std::string raw;
  };
  struct UnknownEnumVariant {
    std::string_view field;
    std::string raw;
  };
  struct InvalidPriceType {
    std::int32_t raw;
  };
  struct NumericOverflow {
    std::string raw;
  };
  struct TimestampOutOfRange {
    std::uint64_t raw;
  };
  std::variant<TypeMismatch, ColumnTypeMismatch, MissingCell, MissingRequiredHeader,
               ChunkHeaderDrift, InvalidDate, InvalidTime, UnknownEnumVariant, InvalidPriceType,
               NumericOverflow, TimestampOutOfRange>
      v;

  std::string display() const;
  std::string debug() const;
};

}  // namespace velqor::decode
