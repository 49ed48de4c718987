#include "core/arrow/tick_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow/detail/assemble.hpp"
#include "core/arrow/detail/buffer.hpp"
#include "core/arrow/tick_columns.hpp"
#include "core/util/text.hpp"

namespace velqor::arrow {
namespace {

using detail::Buffer;

// Utf8 offsets are 32-bit: one column holds at most this many bytes of text.
constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();
constexpr std::string_view kRowCountMismatch =
    "Invalid argument error: all columns in a record batch must have the specified row count";

constexpr std::size_t max_fields() {
  std::size_t n = 0;
  for (const decode::KindSpec& k : decode::kKindSpecs) n = std::max(n, k.fields.size());
  return n;
}
// The widest kind's fields and a symbol column.
constexpr std::size_t kMaxColumns = max_fields() + 1;

template <class T>
T load(const std::byte* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::size_t longest_status() {
  std::size_t n = 0;
  for (std::string_view s : decode::kCalendarStatusTexts) n = std::max(n, s.size());
  return n;
}

std::string_view status_name(std::int32_t code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  // Rows only ever hold the four day types; anything else reads as no text rather than memory.
  return i < decode::kCalendarStatusTexts.size() ? decode::kCalendarStatusTexts[i]
                                                 : std::string_view{};
}

// Where a column's values come from: a field of the rows, or the list's symbols.
enum class Source : std::uint8_t { Field, RowSymbols, UniformSymbol };

struct Column {
  TickColumn spec{};
  Source source = Source::Field;
  std::size_t offset = 0;  // of the field in the row
  std::size_t gate = 0;    // of the row's contract expiration (ExpirationGated)
  std::uint64_t text_bytes = 0;
  std::int64_t text_pos = 0;
  // A right or a day type: the row pass parks each row's code in its offset slot, and the text
  // is written once its exact size is known.
  bool coded = false;
  // Whether the text's size must be found before anything is allocated: it could outgrow the
  // 32-bit offsets.
  bool sized_first = false;
  detail::FinishedColumn fin;  // its field is set when the batch is assembled

  bool is_text() const noexcept { return spec.type == DataType::Utf8; }
};

// The bytes of one row's text in a text column of the rows.
std::size_t text_size(const Column& c, const std::byte* p) noexcept {
  switch (c.spec.rule) {
    case ValueRule::Right:
    case ValueRule::RightOrEmpty: {
      const auto code = load<std::int32_t>(p);
      return code == 0 ? 0 : text::utf8_length(code);
    }
    case ValueRule::StatusName:
      return status_name(load<std::int32_t>(p)).size();
    default:
      return reinterpret_cast<const std::string*>(p)->size();
  }
}

std::size_t value_width(DataType t) noexcept {
  return t == DataType::Int64 || t == DataType::Float64 || t == DataType::UInt64 ? 8 : 4;
}

std::string too_much_text(std::string_view column, std::uint64_t bytes) {
  return fmt::format(
      "column \"{}\" needs {} bytes of text, more than the {} an Arrow string column can hold; "
      "convert slices of the list instead",
      column, bytes, kMaxTextBytes);
}

class Builder {
 public:
  Builder(const decode::KindSpec& kind, RowsView rows) : kind_(kind), rows_(rows), n_(rows.count) {
    block_ =
        std::max<std::size_t>(64, (std::size_t{64} << 10) / std::max<std::size_t>(1, rows.stride));
  }

  BatchResult<RecordBatch> build(const columns::ColumnSet* set);

 private:
  void plan(const columns::ColumnSet* set);
  void plan_field(const decode::FieldSpec& f);
  std::optional<BatchError> size_texts(const columns::ColumnSet* set);
  void allocate();
  void fill_rows();
  void fill_block(Column& c, std::size_t b, std::size_t e);
  void park_codes(Column& c, std::size_t b, std::size_t e);
  void write_coded_text(Column& c);
  void fill_symbols(Column& c, const columns::ColumnSet& set);
  RecordBatch assemble();

  void mark_null(Column& c, std::size_t i) { detail::mark_null(c.fin, n_, i); }
  const std::byte* row(std::size_t i) const noexcept { return rows_.data + i * rows_.stride; }

  const decode::KindSpec& kind_;
  RowsView rows_;
  std::size_t n_;
  std::size_t block_;
  std::array<Column, kMaxColumns> cols_{};
  std::size_t ncols_ = 0;
  bool row_texts_ = false;
};

// The columns of a list's batch, in order, the one plan of the builder and of the schema: the
// list's symbols first (`symbol(source)`), where it has them and the kind holds none as a field,
// then each field the list carries (`field(spec)`). No set: every field and no symbols.
template <class Symbol, class Each>
void for_each_column(const decode::KindSpec& kind, const columns::ColumnSet* set, Symbol&& symbol,
                     Each&& field) {
  if (set != nullptr && !symbol_is_field(kind)) {
    if (set->row_symbols() || set->symbol()) {
      symbol(set->row_symbols() ? Source::RowSymbols : Source::UniformSymbol);
    }
  }
  for (const decode::FieldSpec& f : kind.fields) {
    if (set != nullptr &&
        std::find(set->columns.begin(), set->columns.end(), f.column) == set->columns.end()) {
      continue;
    }
    field(f);
  }
}

constexpr TickColumn kSymbolSpec{kSymbolColumn, DataType::Utf8, false, ValueRule::Text};

void Builder::plan(const columns::ColumnSet* set) {
  for_each_column(
      kind_, set,
      [&](Source source) {
        Column& c = cols_[ncols_++];
        c.spec = kSymbolSpec;
        c.source = source;
      },
      [&](const decode::FieldSpec& f) { plan_field(f); });
}

void Builder::plan_field(const decode::FieldSpec& f) {
  Column& c = cols_[ncols_++];
  c.spec = tick_column(f);
  c.offset = f.offset;
  if (c.spec.rule == ValueRule::ExpirationGated) c.gate = *contract_expiration_offset(kind_);
  c.coded = c.spec.rule == ValueRule::Right || c.spec.rule == ValueRule::RightOrEmpty ||
            c.spec.rule == ValueRule::StatusName;
  if (c.coded) {
    const std::uint64_t most = c.spec.rule == ValueRule::StatusName ? longest_status() : 4;
    c.sized_first = n_ > kMaxTextBytes / most;
  } else {
    c.sized_first = c.is_text();
  }
  row_texts_ = row_texts_ || c.sized_first;
}

// The bytes of every text column that could outgrow 32-bit offsets, found before anything is
// allocated so that such a column is refused up front.
std::optional<BatchError> Builder::size_texts(const columns::ColumnSet* set) {
  for (std::size_t k = 0; k < ncols_; ++k) {
    Column& c = cols_[k];
    if (c.source == Source::RowSymbols) {
      for (const auto& s : *set->row_symbols()) c.text_bytes += s ? s->size() : 0;
    } else if (c.source == Source::UniformSymbol) {
      const std::uint64_t len = set->symbol()->size();
      const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
      c.text_bytes = len != 0 && n_ > most / len ? most : len * n_;
    }
  }
  if (row_texts_) {
    for (std::size_t b = 0; b < n_; b += block_) {
      const std::size_t e = std::min(n_, b + block_);
      for (std::size_t k = 0; k < ncols_; ++k) {
        Column& c = cols_[k];
        if (!c.sized_first) continue;
        const std::byte* p = row(b) + c.offset;
        for (std::size_t i = b; i < e; ++i, p += rows_.stride) c.text_bytes += text_size(c, p);
      }
    }
  }
  for (std::size_t k = 0; k < ncols_; ++k) {
    Column& c = cols_[k];
    if (c.text_bytes > kMaxTextBytes) {
      return BatchError::invalid(too_much_text(c.spec.name, c.text_bytes));
    }
    if (c.coded) c.text_bytes = 0;  // counted again as the codes are parked
  }
  return std::nullopt;
}

void Builder::allocate() {
  for (std::size_t k = 0; k < ncols_; ++k) {
    Column& c = cols_[k];
    c.fin.buffers = std::make_unique<detail::ColumnBuffers>();
    if (c.is_text()) {
      c.fin.buffers->values = Buffer((n_ + 1) * sizeof(std::int32_t));
      c.fin.buffers->values.as<std::int32_t>()[0] = 0;
      if (!c.coded) c.fin.buffers->data = Buffer(c.text_bytes);
    } else {
      c.fin.buffers->values = Buffer(n_ * value_width(c.spec.type));
    }
  }
}

void Builder::fill_block(Column& c, std::size_t b, std::size_t e) {
  const std::size_t stride = rows_.stride;
  const std::byte* p = row(b) + c.offset;
  switch (c.spec.rule) {
    case ValueRule::Plain:
      if (value_width(c.spec.type) == 8) {
        auto* dst = c.fin.buffers->values.as<std::uint64_t>();  // bits as stored, NaNs included
        for (std::size_t i = b; i < e; ++i, p += stride) dst[i] = load<std::uint64_t>(p);
      } else {
        auto* dst = c.fin.buffers->values.as<std::int32_t>();
        for (std::size_t i = b; i < e; ++i, p += stride) dst[i] = load<std::int32_t>(p);
      }
      return;
    case ValueRule::Presence: {
      auto* dst = c.fin.buffers->values.as<std::int32_t>();
      constexpr std::size_t flag = offsetof(decode::OptI32, present);
      for (std::size_t i = b; i < e; ++i, p += stride) {
        const bool present = load<unsigned char>(p + flag) != 0;
        dst[i] = present ? load<std::int32_t>(p) : 0;
        if (!present) mark_null(c, i);
      }
      return;
    }
    case ValueRule::NonZero: {
      auto* dst = c.fin.buffers->values.as<std::int32_t>();
      for (std::size_t i = b; i < e; ++i, p += stride) {
        dst[i] = load<std::int32_t>(p);
        if (dst[i] == 0) mark_null(c, i);
      }
      return;
    }
    case ValueRule::ExpirationGated: {
      auto* dst = c.fin.buffers->values.as<std::uint64_t>();
      const std::byte* g = row(b) + c.gate;
      for (std::size_t i = b; i < e; ++i, p += stride, g += stride) {
        const bool contract = load<std::int32_t>(g) != 0;
        dst[i] = contract ? load<std::uint64_t>(p) : 0;
        if (!contract) mark_null(c, i);
      }
      return;
    }
    case ValueRule::Right:
    case ValueRule::RightOrEmpty:
    case ValueRule::StatusName:
      return park_codes(c, b, e);
    case ValueRule::Text:
      break;
  }
  // The rows' own texts, sized before: offsets and bytes, each row after the previous one.
  auto* offsets = c.fin.buffers->values.as<std::int32_t>();
  char* bytes = c.fin.buffers->data.as<char>();
  std::int64_t pos = c.text_pos;
  for (std::size_t i = b; i < e; ++i, p += stride) {
    const std::string& s = *reinterpret_cast<const std::string*>(p);
    std::memcpy(bytes + pos, s.data(), s.size());
    pos += static_cast<std::int64_t>(s.size());
    offsets[i + 1] = static_cast<std::int32_t>(pos);
  }
  c.text_pos = pos;
}

void Builder::park_codes(Column& c, std::size_t b, std::size_t e) {
  auto* slots = c.fin.buffers->values.as<std::int32_t>() + 1;
  const std::byte* p = row(b) + c.offset;
  std::uint64_t bytes = 0;
  for (std::size_t i = b; i < e; ++i, p += rows_.stride) {
    slots[i] = load<std::int32_t>(p);
    bytes += text_size(c, p);
    if (slots[i] == 0 && c.spec.rule == ValueRule::Right) mark_null(c, i);
  }
  c.text_bytes += bytes;
}

// The parked codes become text, and their slots the offsets, in one sequential pass.
void Builder::write_coded_text(Column& c) {
  c.fin.buffers->data = Buffer(c.text_bytes);
  auto* offsets = c.fin.buffers->values.as<std::int32_t>();
  char* bytes = c.fin.buffers->data.as<char>();
  std::int32_t pos = 0;
  for (std::size_t i = 1; i <= n_; ++i) {
    const std::int32_t code = offsets[i];
    if (c.spec.rule == ValueRule::StatusName) {
      const std::string_view s = status_name(code);
      std::memcpy(bytes + pos, s.data(), s.size());
      pos += static_cast<std::int32_t>(s.size());
    } else if (code != 0) {
      pos += static_cast<std::int32_t>(text::encode_utf8(code, bytes + pos));
    }
    offsets[i] = pos;
  }
}

// One pass over the rows, a block at a time: each block's rows are read from memory once and
// then copied out column by column while they are still in cache.
void Builder::fill_rows() {
  for (std::size_t b = 0; b < n_; b += block_) {
    const std::size_t e = std::min(n_, b + block_);
    for (std::size_t k = 0; k < ncols_; ++k) {
      if (cols_[k].source == Source::Field) fill_block(cols_[k], b, e);
    }
  }
}

void Builder::fill_symbols(Column& c, const columns::ColumnSet& set) {
  auto* offsets = c.fin.buffers->values.as<std::int32_t>();
  char* bytes = c.fin.buffers->data.as<char>();
  if (c.source == Source::RowSymbols) {
    std::int64_t pos = 0;
    const auto& symbols = *set.row_symbols();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const std::string_view s = symbols[i] ? std::string_view(*symbols[i]) : std::string_view();
      // A row without a symbol has no text to copy (memcpy must not see its null pointer).
      if (!s.empty()) std::memcpy(bytes + pos, s.data(), s.size());
      pos += static_cast<std::int64_t>(s.size());
      offsets[i + 1] = static_cast<std::int32_t>(pos);
    }
    return;
  }
  const std::string& s = *set.symbol();
  for (std::size_t i = 0; i < n_; ++i) {
    offsets[i + 1] = static_cast<std::int32_t>((i + 1) * s.size());
  }
  if (n_ == 0 || s.empty()) return;
  // The symbol once, then the bytes written so far doubled until the column is full.
  std::memcpy(bytes, s.data(), s.size());
  for (std::size_t done = s.size(); done < c.text_bytes;) {
    const std::size_t chunk = std::min<std::size_t>(done, c.text_bytes - done);
    std::memcpy(bytes + done, bytes, chunk);
    done += chunk;
  }
}

RecordBatch Builder::assemble() {
  std::vector<detail::FinishedColumn> columns;
  columns.reserve(ncols_);
  for (std::size_t k = 0; k < ncols_; ++k) {
    Column& c = cols_[k];
    c.fin.field = Field{std::string(c.spec.name), c.spec.type, c.spec.nullable};
    columns.push_back(std::move(c.fin));
  }
  return detail::assemble_batch(columns, n_);
}

BatchResult<RecordBatch> Builder::build(const columns::ColumnSet* set) {
  if (set != nullptr && !symbol_is_field(kind_) && set->row_symbols() &&
      set->row_symbols()->size() != n_) {
    return std::unexpected(BatchError::invalid(std::string(kRowCountMismatch)));
  }
  plan(set);
  if (auto refused = size_texts(set)) return std::unexpected(std::move(*refused));
  allocate();
  fill_rows();
  for (std::size_t k = 0; k < ncols_; ++k) {
    if (cols_[k].coded) write_coded_text(cols_[k]);
    if (cols_[k].source != Source::Field) fill_symbols(cols_[k], *set);
  }
  return assemble();
}

Field text_field(std::string_view column) {
  return Field{std::string(column), DataType::Utf8, false};
}

BatchResult<RecordBatch> build_text_batch(std::string_view column,
                                          std::span<const std::string> values) {
  std::uint64_t bytes = 0;
  for (const std::string& v : values) bytes += v.size();
  if (bytes > kMaxTextBytes)
    return std::unexpected(BatchError::invalid(too_much_text(column, bytes)));
  const std::size_t n = values.size();
  std::vector<detail::FinishedColumn> columns(1);
  detail::FinishedColumn& c = columns[0];
  c.field = text_field(column);
  c.buffers = std::make_unique<detail::ColumnBuffers>();
  c.buffers->values = Buffer((n + 1) * sizeof(std::int32_t));
  c.buffers->data = Buffer(bytes);
  auto* offsets = c.buffers->values.as<std::int32_t>();
  char* data = c.buffers->data.as<char>();
  offsets[0] = 0;
  std::int32_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(data + pos, values[i].data(), values[i].size());
    pos += static_cast<std::int32_t>(values[i].size());
    offsets[i + 1] = pos;
  }
  return detail::assemble_batch(columns, n);
}

BatchResult<RecordBatch> run(decode::TickKind kind, RowsView rows,
                             const columns::ColumnSet* set) noexcept {
  try {
    return Builder(decode::kind_spec(kind), rows).build(set);
  } catch (const std::bad_alloc&) {
    // Every buffer made so far belonged to the builder or its columns and is gone already.
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace

BatchResult<RecordBatch> tick_record_batch(decode::TickKind kind, RowsView rows,
                                           const columns::ColumnSet& columns) noexcept {
  return run(kind, rows, &columns);
}

BatchResult<RecordBatch> full_tick_record_batch(decode::TickKind kind, RowsView rows) noexcept {
  return run(kind, rows, nullptr);
}

Schema tick_list_schema(decode::TickKind kind, const columns::ColumnSet& columns) {
  Schema schema;
  for_each_column(
      decode::kind_spec(kind), &columns,
      [&](Source) {
        schema.fields.push_back(Field{std::string(kSymbolSpec.name), kSymbolSpec.type,
                                      kSymbolSpec.nullable});
      },
      [&](const decode::FieldSpec& f) {
        const TickColumn c = tick_column(f);
        schema.fields.push_back(Field{std::string(c.name), c.type, c.nullable});
      });
  return schema;
}

Schema text_list_schema(std::string_view column) {
  return Schema{{text_field(column)}};
}

BatchResult<RecordBatch> text_record_batch(std::string_view column,
                                           std::span<const std::string> values) noexcept {
  try {
    return build_text_batch(column, values);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace velqor::arrow
