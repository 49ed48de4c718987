#include "core/dravoq/decode/errors.hpp"

#include <fmt/format.h>

#include "core/util/overloaded.hpp"
#include "core/util/text.hpp"

namespace velqor::decode {
namespace {
using text::quoted;
}  // namespace

std::string DecompressErrorKind::display() const {
  return std::visit(
      overloaded{
          [](const Zstd& e) { return fmt::format("zstd: {}", e.name); },
          [](const UnknownAlgorithm& e) { return fmt::format("unknown algorithm: {}", e.algo); },
          [](const MessageTooLarge& e) {
            return fmt::format("decompressed payload size {} exceeds max_message_size {}", e.size,
                               e.max);
          },
      },
      v);
}

std::string DecompressErrorKind::debug() const {
  return std::visit(overloaded{
                        [](const Zstd& e) { return fmt::format("Zstd({})", quoted(e.name)); },
                        [](const UnknownAlgorithm& e) {
                          return fmt::format("UnknownAlgorithm {{ algo: {} }}", e.algo);
                        },
                        [](const MessageTooLarge& e) {
                          return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size,
                                             e.max);
                        },
                    },
                    v);
}

std::string DecodeErrorKind::display() const {
  return std::visit(
      overloaded{
          [](const TruncatedRow& e) {
            return fmt::format("truncated row at index {}: expected {}, got {}", e.row_idx,
                               e.expected_columns, e.actual_columns);
          },
          [](const ColumnTypeMismatch& e) {
            return fmt::format("type mismatch at row {} column {}: expected {}, got {}", e.row_idx,
                               quoted(e.column_name), quoted(e.expected), quoted(e.actual));
          },
          [](const Protobuf& e) { return fmt::format("protobuf decode: {}", e.text); },
          [](const Codec& e) { return fmt::format("codec: {}", e.text); },
          [](const Arrow& e) { return fmt::format("arrow: {}", e.text); },
      },
      v);
}

std::string DecodeErrorKind::debug() const {
  return std::visit(
      overloaded{
          [](const TruncatedRow& e) {
            return fmt::format(
                "TruncatedRow {{ row_idx: {}, expected_columns: {}, actual_columns: {} }}",
                e.row_idx, e.expected_columns, e.actual_columns);
          },
          [](const ColumnTypeMismatch& e) {
            return fmt::format(
                "ColumnTypeMismatch {{ row_idx: {}, column_name: {}, expected: {}, actual: {} }}",
                e.row_idx, quoted(e.column_name), quoted(e.expected), quoted(e.actual));
          },
          [](const Protobuf& e) { return fmt::format("Protobuf({})", quoted(e.text)); },
          [](const Codec& e) { return fmt::format("Codec({})", quoted(e.text)); },
          [](const Arrow& e) { return fmt::format("Arrow({})", quoted(e.text)); },
      },
      v);
}

std::string ExtractError::display() const {
  return std::visit(
      overloaded{
          [](const TypeMismatch& e) {
            return fmt::format("column {}: expected {}, got {}", e.column, e.expected, e.observed);
          },
          [](const ColumnTypeMismatch& e) {
            return fmt::format("column `{}` (index {}, row {}): expected {}, got {}", e.header,
                               e.column, e.row, e.expected, e.observed);
          },
          [](const MissingCell& e) { return fmt::format("column {}: missing cell", e.column); },
          [](const MissingRequiredHeader& e) {
            return fmt::format(
                "required column `{}` missing from {}-row DataTable; available headers: {}",
                e.header, e.rows, e.available);
          },
          [](const ChunkHeaderDrift& e) {
            return fmt::format(
                "chunk {} headers drifted from first-chunk schema; first: [{}]; chunk: [{}]",
                e.chunk_index, e.first, e.chunk);
          },
          [](const InvalidDate& e) {
            return fmt::format("invalid date text {} (expected YYYY-MM-DD or YYYYMMDD)",
                               quoted(e.raw));
          },
          [](const InvalidTime& e) {
            return fmt::format("invalid time text {} (expected HH:MM:SS)", quoted(e.raw));
          },
          [](const UnknownEnumVariant& e) {
            return fmt::format("unknown enum variant {} on field `{}`", quoted(e.raw), e.field);
          },
          [](const InvalidPriceType& e) {
            return fmt::format("invalid price_type {} (expected 0..=19)", e.raw);
          },
          [](const NumericOverflow& e) {
            return fmt::format("integer overflow: int64 {} does not fit i32", e.raw);
          },
          [](const TimestampOutOfRange& e) {
            return fmt::format(
                "timestamp epoch_ms {} is outside the supported 1900..=2100 conversion window",
                e.raw);
          },
      },
      v);
}

std::string ExtractError::debug() const {
  return std::visit(
      overloaded{
          [](const TypeMismatch& e) {
            return fmt::format("TypeMismatch {{ column: {}, expected: {}, observed: {} }}",
                               e.column, quoted(e.expected), quoted(e.observed));
          },
          [](const ColumnTypeMismatch& e) {
            return fmt::format(
                "ColumnTypeMismatch {{ header: {}, column: {}, row: {}, expected: {}, observed: {} "
                "}}",
                quoted(e.header), e.column, e.row, quoted(e.expected), quoted(e.observed));
          },
          [](const MissingCell& e) {
            return fmt::format("MissingCell {{ column: {} }}", e.column);
          },
          [](const MissingRequiredHeader& e) {
            return fmt::format("MissingRequiredHeader {{ header: {}, rows: {}, available: {} }}",
                               quoted(e.header), e.rows, quoted(e.available));
          },
          [](const ChunkHeaderDrift& e) {
            return fmt::format("ChunkHeaderDrift {{ chunk_index: {}, first: {}, chunk: {} }}",
                               e.chunk_index, quoted(e.first), quoted(e.chunk));
          },
          [](const InvalidDate& e) {
            return fmt::format("InvalidDate {{ raw: {} }}", quoted(e.raw));
          },
          [](const InvalidTime& e) {
            return fmt::format("InvalidTime {{ raw: {} }}", quoted(e.raw));
          },
          [](const UnknownEnumVariant& e) {
            return fmt::format("UnknownEnumVariant {{ field: {}, raw: {} }}", quoted(e.field),
                               quoted(e.raw));
          },
          [](const InvalidPriceType& e) {
            return fmt::format("InvalidPriceType {{ raw: {} }}", e.raw);
          },
          [](const NumericOverflow& e) {
            return fmt::format("NumericOverflow {{ raw: {} }}", quoted(e.raw));
          },
          [](const TimestampOutOfRange& e) {
            return fmt::format("TimestampOutOfRange {{ raw: {} }}", e.raw);
          },
      },
      v);
}

}  // namespace velqor::decode
