// Failures of reading the columns and cells of a response into rows, and their form as the
// core error. (How unpacking a chunk or decoding a whole table fails are kinds of the core
// error: DecompressErrorKind and DecodeErrorKind.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.hpp"
#include "core/kovra/types/eastern_clock.hpp"
#include "core/kovra/types/price.hpp"

namespace velqor::decode {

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
  using InvalidPriceType = types::InvalidPriceType;
  struct NumericOverflow {
    std::string raw;
  };
  using TimestampOutOfRange = types::TimestampOutOfRange;
  std::variant<TypeMismatch, ColumnTypeMismatch, MissingCell, MissingRequiredHeader,
               ChunkHeaderDrift, InvalidDate, InvalidTime, UnknownEnumVariant, InvalidPriceType,
               NumericOverflow, TimestampOutOfRange>
      v;

  std::string display() const;
  std::string debug() const;
};

// A failed extraction as the core error: Decode of kind Codec with the extraction's text as
// both the kind's text and the message, and the extraction error as the source.
Error to_error(ExtractError e);

}  // namespace velqor::decode
