// Columns built one value at a time, for rows that arrive one by one (streamed events): each
// column grows its own buffers, keeps a validity bitmap only once a null arrives, and is finished
// into a record batch without copying its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/arrow/batch_error.hpp"
#include "core/arrow/detail/buffer.hpp"
#include "core/arrow/record_batch.hpp"
#include "core/arrow/schema.hpp"

namespace velqor::arrow {

class ColumnBuilder {
 public:
  // Room for `rows` values (and `text_bytes` bytes of a Utf8 column) before the first growth.
  // Throws std::bad_alloc.
  ColumnBuilder(DataType type, std::size_t rows, std::size_t text_bytes = 0);
  ColumnBuilder(ColumnBuilder&&) noexcept = default;
  ColumnBuilder& operator=(ColumnBuilder&&) noexcept = default;

  DataType type() const noexcept { return type_; }
  std::size_t length() const noexcept { return length_; }

  // Each appends one row; a value of another type than the column's is converted to it (a text
  // given to a number column, or a number to a text column, counts as null). Throw
  // std::bad_alloc. The common cases (room left; for a null, a bitmap kept already) are inline:
  // a streamed row appends one cell to every column, most of them null.
  void append_null() {
    by_type([this]<DataType T> { append_null_of<T>(); });
  }
  void append_int(std::int64_t v) {
    by_type([this, v]<DataType T> { append_int_of<T>(v); });
  }
  void append_uint(std::uint64_t v) {
    by_type([this, v]<DataType T> { append_uint_of<T>(v); });
  }
  void append_double(double v) {
    by_type([this, v]<DataType T> { append_double_of<T>(v); });
  }
  void append_text(std::string_view v);
  // `n` null rows at once (zero values, as append_null writes).
  void append_nulls(std::size_t n);
  // `n` rows at once that the caller built itself, a tile of a column at a time, with no room,
  // bitmap or length upkeep per row: bit i of `valid` (word i / 64, from the low bit) says whether
  // row i holds a value, and `nulls` is how many do not. A number column's `values` are `n` cells
  // of its width, zero where null (as append_null writes); a text column's `texts` are `n` views,
  // empty where null. The same bytes as the rows appended one by one. Throw std::bad_alloc.
  void append_cells(const void* values, const std::uint64_t* valid, std::size_t n,
                    std::size_t nulls);
  void append_texts(const std::string_view* texts, const std::uint64_t* valid, std::size_t n,
                    std::size_t nulls);
  // Room for `n` more rows without a growth, for a caller about to append them one by one.
  void reserve_rows(std::size_t n) {
    while (capacity_ - length_ < n) grow_rows();
  }

  // What the column holds, for a caller that writes its rows out itself and then clear()s it
  // rather than finishing a batch: the bitmap (null while no row is null), the values (or the
  // Utf8 offsets, length() + 1 of them) and the Utf8 bytes.
  std::int64_t null_count() const noexcept { return nulls_; }
  std::uint64_t text_bytes() const noexcept { return text_bytes_; }
  const void* validity_data() const noexcept { return nulls_ != 0 ? validity_.data() : nullptr; }
  const void* values_data() const noexcept { return values_.data(); }
  const void* text_data() const noexcept { return data_.data(); }
  // Empties the column and keeps its buffers: the next rows are appended as to a fresh column.
  void clear() noexcept;

  // The same appends for a caller that knows the column's type at compile time: `T` must be
  // type(). A row built from a table of columns then does no dispatch on the type per cell.
  template <DataType T>
  [[gnu::always_inline]] void append_null_of() {
    if (length_ == capacity_ || !validity_.allocated()) [[unlikely]] {
      return append_first_null();
    }
    validity_.data()[length_ >> 3] &= static_cast<std::byte>(~(1u << (length_ & 7)));
    ++nulls_;
    if constexpr (T == DataType::Utf8) {
      auto* offsets = values_.as<std::int32_t>();
      offsets[length_ + 1] = offsets[length_];
    } else if constexpr (T == DataType::Int32) {
      values_.as<std::int32_t>()[length_] = 0;
    } else {
      values_.as<std::uint64_t>()[length_] = 0;
    }
    ++length_;
  }
  template <DataType T>
  void append_int_of(std::int64_t v) {
    append_value_of<T>(v);
  }
  template <DataType T>
  void append_uint_of(std::uint64_t v) {
    append_value_of<T>(v);
  }
  template <DataType T>
  void append_double_of(double v) {
    append_value_of<T>(v);
  }
  template <DataType T>
  void append_text_of(std::string_view v) {
    append_value_of<T>(v);
  }

  // What a cell of a column of type T stores, in the column's own representation.
  template <DataType T>
  using Value = std::conditional_t<
      T == DataType::Utf8, std::string_view,
      std::conditional_t<
          T == DataType::Int32, std::int32_t,
          std::conditional_t<T == DataType::Int64, std::int64_t,
                             std::conditional_t<T == DataType::UInt64, std::uint64_t, double>>>>;
  // The appends' one rule of conversion, for a caller that builds a column's cells itself
  // (append_cells, append_texts): `v` (an int64_t, uint64_t, double or string_view) as a cell of
  // a column of type T into `out`, or false for a null (a text given to a number column, a number
  // to a text column). A double or an unsigned value converts to an integer column through
  // int64_t.
  template <DataType T, class V>
  [[gnu::always_inline]] static bool convert(V v, Value<T>& out) {
    if constexpr (std::is_same_v<V, std::string_view>) {
      if constexpr (T == DataType::Utf8) {
        out = v;
        return true;
      }
      return false;
    } else if constexpr (T == DataType::Utf8) {
      return false;
    } else if constexpr (std::is_same_v<V, double>) {
      if constexpr (T == DataType::Float64) {
        out = v;
      } else {
        out = static_cast<Value<T>>(static_cast<std::int64_t>(v));
      }
      return true;
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
      if constexpr (T == DataType::Float64 || T == DataType::UInt64) {
        out = static_cast<Value<T>>(v);
      } else {
        out = static_cast<Value<T>>(static_cast<std::int64_t>(v));
      }
      return true;
    } else {
      static_assert(std::is_same_v<V, std::int64_t>);
      out = static_cast<Value<T>>(v);
      return true;
    }
  }

 private:
  friend BatchResult<RecordBatch> finish_batch(std::shared_ptr<const Schema> schema,
                                               std::span<ColumnBuilder> columns) noexcept;
  std::size_t width() const noexcept;
  // Calls `f.operator()<T>()` with the column's type as T: the one dispatch of the appends above.
  template <class F>
  void by_type(F&& f) {
    switch (type_) {
      case DataType::Utf8:
        return f.template operator()<DataType::Utf8>();
      case DataType::Int32:
        return f.template operator()<DataType::Int32>();
      case DataType::Int64:
        return f.template operator()<DataType::Int64>();
      case DataType::UInt64:
        return f.template operator()<DataType::UInt64>();
      case DataType::Float64:
        return f.template operator()<DataType::Float64>();
    }
  }
  template <DataType T, class V>
  [[gnu::always_inline]] void append_value_of(V v) {
    Value<T> cell{};
    if (!convert<T>(v, cell)) return append_null_of<T>();
    if constexpr (T == DataType::Utf8) {
      append_text(cell);
    } else {
      put(cell);
    }
  }
  void grow_rows();
  // append_null with no room left or no bitmap yet.
  void append_first_null();
  // The bitmap for `n` rows about to be appended, `nulls` of them null: room for them, and the
  // bitmap made (all valid) if it is the first null. The rows' own bits are left set.
  void reserve_cells(std::size_t n, std::size_t nulls);
  // Clears the bits of the next rows whose bits in `valid` are zero.
  void clear_invalid_bits(const std::uint64_t* valid, std::size_t n) noexcept;
  template <class T>
  [[gnu::always_inline]] void put(T v) {
    if (length_ == capacity_) [[unlikely]] grow_rows();
    std::memcpy(values_.data() + length_ * sizeof(T), &v, sizeof(T));
    ++length_;
  }

  DataType type_;
  detail::Buffer validity_, values_, data_;
  std::size_t capacity_ = 0;  // rows the buffers hold
  std::size_t length_ = 0;
  std::int64_t nulls_ = 0;
  std::uint64_t text_bytes_ = 0;  // may pass what the 32-bit offsets can say: refused at finish
};

// One batch of `schema` from the columns (one per field, all of one length), which are left
// empty. Fails with Invalid when the lengths differ or a text column outgrew its 32-bit offsets,
// and with OutOfMemory; the columns' contents are dropped either way.
BatchResult<RecordBatch> finish_batch(std::shared_ptr<const Schema> schema,
                                      std::span<ColumnBuilder> columns) noexcept;

}  // namespace velqor::arrow
