#include "core/arrow/tick_import.hpp"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "core/arrow/detail/assemble.hpp"
#include "core/arrow/detail/buffer.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/arrow/tick_columns.hpp"
#include "core/columns/column_set.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/library_thread.hpp"
#include "core/util/text.hpp"

namespace velqor::arrow {
namespace tick_import {

// Rows are filled a block at a time, each block's rows written column by column while they are
// still in cache, as the export reads them; plain rows in a block of their own (kStageBytes),
// then copied to their place.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kStageBytes = std::size_t{16} << 10;
// From this size on a list's rows go to their place by stores that bypass the cache.
constexpr std::size_t kStreamedBytes = std::size_t{4} << 20;

// From this many rows on the rows are filled by a few threads at once, a stretch at a time:
// writing a list's rows is what making a large one costs.
constexpr std::size_t kParallelRows = std::size_t{1} << 17;
constexpr std::size_t kMostThreads = 4;
constexpr std::size_t kStretchRows = std::size_t{1} << 14;
// How long the making thread waits for a helper's stretch before it asks whether to go on.
constexpr std::chrono::milliseconds kWaitTurn{5};

// Utf8 offsets are 32-bit: one column of one batch holds at most this many bytes of text.
constexpr std::uint64_t kMaxTextBytes = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kNoGate = std::numeric_limits<std::size_t>::max();

using SchemaHolder = Owned<ArrowSchema>;
using ArrayHolder = Owned<ArrowArray>;

std::string type_text(std::string_view format) {
  const std::string_view name = format_type_name(format);
  return name.empty() ? fmt::format("the Arrow type of format \"{}\"", format) : std::string(name);
}

// The export's format of the type, or for a text also a large string or a string view.
bool format_fits(DataType type, std::string_view format) {
  return format == format_of(type) ||
         (type == DataType::Utf8 && (format == "U" || format == "vu"));
}

// The code point of a text of one character, or nothing.
std::optional<std::int32_t> one_code_point(std::string_view s) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return (u(i) & 0xC0) == 0x80; };
  if (s.size() == 1 && u(0) < 0x80) return u(0);
  if (s.size() == 2 && (u(0) & 0xE0) == 0xC0 && cont(1)) {
    return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
  }
  if (s.size() == 3 && (u(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
  }
  if (s.size() == 4 && (u(0) & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return ((u(0) & 0x07) << 18) | ((u(1) & 0x3F) << 12) | ((u(2) & 0x3F) << 6) | (u(3) & 0x3F);
  }
  return std::nullopt;
}

// Whether `s` is the text the export writes for the code point it reads as.
bool written_as_exported(std::string_view s, std::int32_t cp) {
  char out[4];
  const std::size_t n = text::encode_utf8(cp, out);
  return s == std::string_view(out, n);
}

std::optional<decode::CalendarStatus> status_of(std::string_view s) {
  for (std::size_t i = 0; i < decode::kCalendarStatusTexts.size(); ++i) {
    if (decode::kCalendarStatusTexts[i] == s) return static_cast<decode::CalendarStatus>(i);
  }
  return std::nullopt;
}

// How a text column of the stream holds its texts: 32-bit offsets (string), 64-bit ones
// (large_string), or 16-byte views into buffers of their own (string_view, polars' texts).
enum class TextLayout : std::uint8_t { Offsets32, Offsets64, Views };

// One column of one batch as the stream's buffers give it, rows [0, length) after the struct's
// offset.
struct ChildView {
  const std::uint8_t* validity = nullptr;
  const void* values = nullptr;
  const char* data = nullptr;
  const void* const* buffers = nullptr;  // every buffer (a view's text lies in one of them)
  std::int64_t n_buffers = 0;
  std::int64_t at = 0;  // the first row's index in the buffers
  std::int64_t null_count = 0;
  TextLayout text_layout = TextLayout::Offsets32;

  bool valid(std::size_t i) const noexcept {
    if (validity == nullptr || null_count == 0) return true;
    const std::int64_t k = at + static_cast<std::int64_t>(i);
    return ((validity[k >> 3] >> (k & 7)) & 1) != 0;
  }
  template <class T>
  T value(std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, static_cast<const std::byte*>(values) + (at + static_cast<std::int64_t>(i)) *
                                                               static_cast<std::int64_t>(sizeof(T)),
                sizeof v);
    return v;
  }
  std::string_view text(std::size_t i) const noexcept {
    const std::int64_t k = at + static_cast<std::int64_t>(i);
    if (text_layout == TextLayout::Views) {
      const auto* view = static_cast<const char*>(values) + 16 * k;
      std::int32_t len = 0, buffer = 0, offset = 0;
      std::memcpy(&len, view, 4);
      if (len <= 0) return {};
      if (len <= 12) return {view + 4, static_cast<std::size_t>(len)};
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // The data buffers follow validity and views; the last buffer holds their sizes.
      if (buffer < 0 || 2 + static_cast<std::int64_t>(buffer) >= n_buffers - 1 || offset < 0) {
        return {};
      }
      const auto* base = static_cast<const char*>(buffers[2 + buffer]);
      if (base == nullptr) return {};
      return {base + offset, static_cast<std::size_t>(len)};
    }
    std::int64_t b = 0, e = 0;
    if (text_layout == TextLayout::Offsets64) {
      b = static_cast<const std::int64_t*>(values)[k];
      e = static_cast<const std::int64_t*>(values)[k + 1];
    } else {
      b = static_cast<const std::int32_t*>(values)[k];
      e = static_cast<const std::int32_t*>(values)[k + 1];
    }
    if (e <= b || data == nullptr) return {};
    return {data + b, static_cast<std::size_t>(e - b)};
  }
};

// The view of a held column, laid out as the list's batch lays it out.
ChildView view_of(const detail::SharedColumn& c) noexcept {
  ChildView v;
  v.validity = static_cast<const std::uint8_t*>(c.buffers[0]);
  v.values = c.buffers[1];
  v.data = static_cast<const char*>(c.buffers[2]);
  v.buffers = c.buffers;
  v.n_buffers = c.n_buffers;
  v.at = c.offset;
  v.null_count = c.null_count;
  return v;
}

// The nulls among the view's rows [0, n), counted (a stream may leave its count unknown: -1).
std::size_t count_nulls(const ChildView& v, std::size_t n) noexcept {
  if (v.validity == nullptr || v.null_count == 0 || n == 0) return 0;
  std::size_t valid = 0;
  std::uint64_t k = static_cast<std::uint64_t>(v.at);
  const std::uint64_t end = k + n;
  for (; k < end && (k & 7) != 0; ++k) valid += (v.validity[k >> 3] >> (k & 7)) & 1;
  for (; k + 64 <= end; k += 64) {
    std::uint64_t word;
    std::memcpy(&word, v.validity + (k >> 3), sizeof word);
    valid += static_cast<std::size_t>(__builtin_popcountll(word));
  }
  for (; k < end; ++k) valid += (v.validity[k >> 3] >> (k & 7)) & 1;
  return n - valid;
}

// The list's symbols as they are read: one text while every row so far has it, then one per row.
class Symbols {
 public:
  void add(std::string_view s) {
    if (!per_row_) {
      if (rows_ == 0) {
        common_ = std::string(s);
        ++rows_;
        return;
      }
      if (*common_ == s) {
        ++rows_;
        return;
      }
      per_row_ = true;
      each_.assign(rows_, common_);
    }
    each_.emplace_back(std::string(s));
    ++rows_;
  }
  decode::SymbolColumn settle() && {
    // A list that carries symbols keeps its column however few rows it has: one without rows
    // carries them per row.
    if (!per_row_ && rows_ > 0) return {decode::SymbolColumn::Uniform{std::move(common_)}};
    return {decode::SymbolColumn::PerRow{std::move(each_)}};
  }

 private:
  std::size_t rows_ = 0;
  bool per_row_ = false;
  std::optional<std::string> common_;
  std::vector<std::optional<std::string>> each_;
};

template <class T>
void store(std::byte* row, std::size_t offset, const T& v) noexcept {
  std::memcpy(row + offset, &v, sizeof v);
}

// Rows made in a small block that stays in the cache, then copied to their place. A large list's
// rows go there by stores that bypass the cache: its rows would not stay there, and a plain store
// reads each line of its place from memory before writing it, which doubles what the fill moves.
// Rows are whole 64-byte lines on 64-byte boundaries, here and in their place.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void stream_rows_avx2(std::byte* to, const std::byte* from,
                                                       std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < bytes; i += 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(from + i)));
  }
}

void stream_rows_sse2(std::byte* to, const std::byte* from, std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < bytes; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
}

// The wider stores where the processor has them (a third less time than 16 bytes at a time) and
// the system saves their registers. Asked of the processor itself rather than through the
// compiler's builtin, whose table lives in GCC's runtime library and has no twin in the portable
// form's (DESIGN.md, "Distribution").
bool has_avx2() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) {
    return false;
  }
  // The system saves the SSE and AVX halves of the registers (XCR0 bits 1 and 2).
  unsigned xcr0 = 0, high = 0;
  asm volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  if ((xcr0 & 0x6) != 0x6) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}
const bool kHasAvx2 = has_avx2();
#endif

void copy_rows(std::byte* to, const std::byte* from, std::size_t bytes, bool streamed) noexcept {
#if defined(__x86_64__)
  if (streamed) {
    if (kHasAvx2) {
      stream_rows_avx2(to, from, bytes);
    } else {
      stream_rows_sse2(to, from, bytes);
    }
    return;
  }
#endif
  (void)streamed;
  std::memcpy(to, from, bytes);
}

// What the streamed stores wrote is seen by another thread once it takes the lock after this.
void rows_stored(bool streamed) noexcept {
#if defined(__x86_64__)
  if (streamed) _mm_sfence();
#endif
  (void)streamed;
}

// The processors this thread may run on (as taskset or a container's share gives them).
std::size_t usable_cpus() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max<unsigned>(1, std::thread::hardware_concurrency());
}

// A failure and the row it was met at (a batch's own failures at its first row).
struct Failure {
  std::size_t row;
  BatchError error;
};

// A column made anew, as the list's batch lays it out: its rows' values, a null where `value`
// gives none.
struct NewColumn {
  std::unique_ptr<detail::ColumnBuffers> buffers = std::make_unique<detail::ColumnBuffers>();
  std::int64_t null_count = 0;

  void null_at(std::size_t i, std::size_t n) {
    detail::Buffer& v = buffers->validity;
    if (!v.allocated()) {
      v = detail::Buffer((n + 7) / 8);
      std::memset(v.data(), 0xFF, v.size());
      if (n % 8 != 0) {  // padding bits past the last row stay clear
        v.data()[v.size() - 1] &= static_cast<std::byte>((1u << (n % 8)) - 1);
      }
    }
    v.data()[i >> 3] &= static_cast<std::byte>(~(1u << (i & 7)));
    ++null_count;
  }
};

}  // namespace tick_import

using tick_import::ChildView;
using tick_import::TextLayout;

struct TickData::Column {
  std::size_t child = 0;  // in the stream's struct
  TickColumn spec{};
  const decode::FieldSpec* field = nullptr;  // nullptr: the list's symbols
  TextLayout text = TextLayout::Offsets32;
  // A strike's: the plan's column of the contract's expiration, which says whether its row has a
  // contract (kNoGate: the list has no such column, so none has).
  std::size_t gate = tick_import::kNoGate;
};

// A held column: where its rows lie, and the copy that holds them where it is one.
struct HeldColumn {
  detail::SharedColumn at;
  std::unique_ptr<detail::ColumnBuffers> own;
};

struct TickData::Batch {
  Owned<ArrowArray> array;  // as the stream gave it
  std::size_t base = 0, n = 0;
  std::vector<HeldColumn> columns;  // in the plan's order
};

TickData::TickData(decode::TickKind kind) noexcept : kind_(kind) {}
TickData::~TickData() = default;

BatchResult<std::vector<RecordBatch>> TickData::batches() const noexcept {
  try {
    std::vector<RecordBatch> out;
    out.reserve(held_.size());
    const std::shared_ptr<const void> owner = shared_from_this();
    std::vector<detail::SharedColumn> columns(plan_.size());
    for (const auto& b : held_) {
      if (b->n == 0) continue;
      for (std::size_t k = 0; k < plan_.size(); ++k) columns[k] = b->columns[k].at;
      out.push_back(detail::assemble_shared_batch(schema_, columns, b->n, owner));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

namespace tick_import {

// Reads a stream into a list's data: its schema planned, then each batch checked as it comes and
// its columns held as the list's batch lays them out.
class DataReader {
 public:
  explicit DataReader(decode::TickKind kind)
      : kind_(decode::kind_spec(kind)), data_(new TickData(kind)) {}

  BatchResult<std::shared_ptr<const TickData>> run(ArrowArrayStream& stream) {
    SchemaHolder schema;
    if (int rc = stream.get_schema(&stream, &schema.c); rc != 0) {
      return std::unexpected(stream_failed(stream, rc));
    }
    if (auto e = plan(schema.c)) return std::unexpected(std::move(*e));
    for (;;) {
      auto batch = std::make_unique<TickData::Batch>();
      if (int rc = stream.get_next(&stream, &batch->array.c); rc != 0) {
        return std::unexpected(stream_failed(stream, rc));
      }
      if (batch->array.c.release == nullptr) break;
      batch->base = data_->rows_;
      if (auto f = take(*batch)) return std::unexpected(std::move(f->error));
      data_->rows_ += batch->n;
      data_->held_.push_back(std::move(batch));
    }
    return std::shared_ptr<const TickData>(std::move(data_));
  }

 private:
  static BatchError stream_failed(ArrowArrayStream& stream, int rc) {
    const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    return BatchError::invalid(
        fmt::format("the Arrow stream failed: {}",
                    text != nullptr ? std::string(text) : fmt::format("error {}", rc)));
  }

  static BatchError refuse(std::string text) { return BatchError::invalid(std::move(text)); }

  // The stream's columns, each checked against the kind's, in the list's order: the symbols
  // first, then the fields in the kind's order.
  std::optional<BatchError> plan(const ArrowSchema& s) {
    if (s.format == nullptr || std::string_view(s.format) != "+s") {
      return refuse("the Arrow data is not a table of columns (a struct of fields)");
    }
    std::vector<TickData::Column> given;
    for (std::int64_t i = 0; i < s.n_children; ++i) {
      const ArrowSchema& child = *s.children[i];
      const std::string_view name = child.name != nullptr ? child.name : "";
      const std::string_view format = child.format != nullptr ? child.format : "";
      TickData::Column c;
      c.child = static_cast<std::size_t>(i);
      if (name == kSymbolColumn && !symbol_is_field(kind_)) {
        c.spec = TickColumn{kSymbolColumn, DataType::Utf8, true, ValueRule::Text};
      } else {
        const auto f = std::find_if(kind_.fields.begin(), kind_.fields.end(),
                                    [&](const decode::FieldSpec& x) { return x.column == name; });
        if (f == kind_.fields.end()) {
          return refuse(fmt::format("column \"{}\" is no column of {} rows", name,
                                    kind_.row_type));
        }
        c.field = &*f;
        c.spec = tick_column(*f);
      }
      if (std::any_of(given.begin(), given.end(),
                      [&](const TickData::Column& o) { return o.spec.name == c.spec.name; })) {
        return refuse(fmt::format("column \"{}\" is there twice", name));
      }
      if (child.dictionary != nullptr || !format_fits(c.spec.type, format)) {
        return refuse(fmt::format("column \"{}\" holds {}, where {} rows hold {}", name,
                                  child.dictionary != nullptr ? std::string("dictionary codes")
                                                              : type_text(format),
                                  kind_.row_type, format_type_name(format_of(c.spec.type))));
      }
      c.text = format == "U" ? TextLayout::Offsets64
               : format == "vu" ? TextLayout::Views
                                : TextLayout::Offsets32;
      given.push_back(c);
    }
    TickData& d = *data_;
    for (const TickData::Column& c : given) {
      if (c.field == nullptr) {
        d.plan_.push_back(c);
        d.symbols_ = true;
      }
    }
    for (const decode::FieldSpec& f : kind_.fields) {
      for (const TickData::Column& c : given) {
        if (c.field != &f) continue;
        d.plan_.push_back(c);
        d.names_.emplace_back(f.column);
      }
    }
    const std::optional<std::size_t> expiration = contract_expiration_offset(kind_);
    for (TickData::Column& c : d.plan_) {
      if (c.spec.rule != ValueRule::ExpirationGated) continue;
      for (std::size_t k = 0; k < d.plan_.size(); ++k) {
        if (d.plan_[k].field != nullptr && d.plan_[k].field->offset == *expiration) c.gate = k;
      }
    }
    columns::ColumnSet set{d.names_, {}};
    if (d.symbols_) set.symbols.v = decode::SymbolColumn::PerRow{};
    d.schema_ = std::make_shared<const Schema>(tick_list_schema(kind_.kind, set));
    return std::nullopt;
  }

  // Checks a batch's layout, then its values, and holds its columns; its rows start at its base.
  // The failure told is that of the lowest row (a layout's at the batch's first row).
  std::optional<Failure> take(TickData::Batch& batch) {
    const ArrowArray& a = batch.array.c;
    const std::size_t base = batch.base;
    const std::vector<TickData::Column>& plan = data_->plan_;
    if (a.length < 0 || a.offset < 0 || a.n_children != static_cast<std::int64_t>(plan.size())) {
      return Failure{base, refuse("an Arrow batch does not hold the columns its schema names")};
    }
    const auto n = static_cast<std::size_t>(a.length);
    if (a.null_count != 0 && a.n_buffers > 0 && a.buffers[0] != nullptr) {
      const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = a.offset + static_cast<std::int64_t>(i);
        if (((bits[k >> 3] >> (k & 7)) & 1) == 0) {
          return Failure{base, refuse(fmt::format("row {} of the Arrow data is null", base + i))};
        }
      }
    }
    std::vector<ChildView> views(plan.size());
    for (std::size_t k = 0; k < plan.size(); ++k) {
      const ArrowArray& child = *a.children[plan[k].child];
      const bool viewed = plan[k].text == TextLayout::Views;
      const std::int64_t need = plan[k].spec.type == DataType::Utf8 ? 3 : 2;
      if ((viewed ? child.n_buffers < need : child.n_buffers != need) ||
          child.length < a.offset + a.length || child.offset < 0) {
        return Failure{base, refuse(fmt::format("column \"{}\" of an Arrow batch is not laid out "
                                                "as its type",
                                                plan[k].spec.name))};
      }
      ChildView& v = views[k];
      v.validity = static_cast<const std::uint8_t*>(child.buffers[0]);
      v.values = child.buffers[1];
      v.data = need == 3 && !viewed ? static_cast<const char*>(child.buffers[2]) : nullptr;
      v.buffers = child.buffers;
      v.n_buffers = child.n_buffers;
      v.at = child.offset + a.offset;
      v.null_count = child.null_count;
      v.text_layout = plan[k].text;
      if (n > 0 && v.values == nullptr) {
        return Failure{base, refuse(fmt::format("column \"{}\" of an Arrow batch has no values",
                                                plan[k].spec.name))};
      }
    }
    batch.n = n;
    batch.columns.resize(plan.size());
    // The columns in the stream's order, so that of two failures at one row the first column's
    // is told.
    std::vector<std::size_t> order(plan.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return plan[x].child < plan[y].child; });
    std::optional<Failure> failed;
    for (const std::size_t k : order) {
      auto f = hold(plan[k], views, k, batch);
      if (f && (!failed || f->row < failed->row)) failed = std::move(f);
    }
    return failed;
  }

  // The first of rows [0, n) of the column whose value the rows cannot hold (its nulls apart).
  std::optional<Failure> check_values(const TickData::Column& c, const ChildView& v, std::size_t n,
                                      std::size_t base, bool all_null) const {
    const bool right = c.spec.rule == ValueRule::Right || c.spec.rule == ValueRule::RightOrEmpty;
    if (all_null || (!right && c.spec.rule != ValueRule::StatusName)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      if (!v.valid(i)) continue;
      const std::string_view s = v.text(i);
      if (right && !s.empty() && !one_code_point(s)) {
        return Failure{base + i, refuse(fmt::format("column \"{}\" holds \"{}\" at row {}, "
                                                    "which is no right (one character)",
                                                    c.spec.name, s, base + i))};
      }
      if (!right && !status_of(s)) {
        return Failure{base + i, refuse(fmt::format("column \"{}\" holds \"{}\" at row {}, "
                                                    "which is no day type",
                                                    c.spec.name, s, base + i))};
      }
    }
    return std::nullopt;
  }

  Failure null_refused(const TickData::Column& c, std::size_t row) const {
    return {row, refuse(fmt::format("column \"{}\" holds a null at row {}, which {} rows cannot "
                                    "hold there",
                                    c.spec.name, row, kind_.row_type))};
  }

  // Column k of the batch checked and held: its own buffers where they are laid out as the list's
  // batch is, else a copy; the failure of its lowest row refused, if any.
  std::optional<Failure> hold(const TickData::Column& c, const std::vector<ChildView>& views,
                              std::size_t k, TickData::Batch& batch) {
    const ChildView& v = views[k];
    const std::size_t n = batch.n, base = batch.base;
    const std::size_t nulls = count_nulls(v, n);
    // A null the rows cannot hold is refused at its row, unless a value before it is.
    std::size_t first_null = n;
    if (nulls != 0 && !c.spec.nullable) {
      for (std::size_t i = 0; i < n && first_null == n; ++i) {
        if (!v.valid(i)) first_null = i;
      }
    }
    if (auto f = check_values(c, v, std::min(n, first_null), base, nulls == n)) return f;
    if (first_null != n) return null_refused(c, base + first_null);
    const bool texts = c.spec.type == DataType::Utf8;
    bool copy = texts && c.text != TextLayout::Offsets32;
    switch (c.spec.rule) {
      case ValueRule::Plain:
      case ValueRule::Presence:
        break;
      case ValueRule::NonZero:  // a zero that is not null reads as the field's absence
        for (std::size_t i = 0; i < n && !copy && nulls != n; ++i) {
          copy = v.valid(i) && v.value<std::int32_t>(i) == 0;
        }
        break;
      case ValueRule::ExpirationGated: {
        // A strike is null exactly where its row has no contract, and the row's strike else.
        if (c.gate == kNoGate || count_nulls(views[c.gate], n) == n) {
          copy = nulls != n;  // no row has a contract (a stock's)
          break;
        }
        for (std::size_t i = 0; i < n && !copy; ++i) copy = v.valid(i) != contract(c, views, i);
        break;
      }
      case ValueRule::Right:
      case ValueRule::RightOrEmpty:
        // Every right is one character (checked): a copy writes none as null (or "" where rights
        // are never null), and a character as the export writes it.
        for (std::size_t i = 0; i < n && nulls != n && !copy; ++i) {
          if (!v.valid(i)) continue;
          const std::string_view s = v.text(i);
          if (s.empty()) {
            copy = c.spec.rule == ValueRule::Right;
            continue;
          }
          const auto cp = one_code_point(s);
          copy = *cp == 0 || !written_as_exported(s, *cp);
        }
        break;
      case ValueRule::StatusName:
        break;
      case ValueRule::Text:
        copy = copy || (c.field == nullptr && nulls != 0);  // a row without a symbol: ""
        break;
    }
    HeldColumn& held = batch.columns[k];
    if (!copy) {
      held.at.buffers[0] = nulls == 0 ? nullptr : v.validity;
      held.at.buffers[1] = v.values;
      held.at.buffers[2] = texts ? v.data : nullptr;
      held.at.n_buffers = texts ? 3 : 2;
      held.at.offset = v.at;
      held.at.null_count = static_cast<std::int64_t>(nulls);
      return std::nullopt;
    }
    NewColumn out = texts ? copied_texts(c, v, n) : copied_values(c, views, k, n);
    if (!out.buffers) {
      return Failure{base, refuse(fmt::format("column \"{}\" of an Arrow batch holds more than "
                                              "the {} bytes of text an Arrow string column can "
                                              "hold; cut the data into smaller batches",
                                              c.spec.name, kMaxTextBytes))};
    }
    detail::ColumnBuffers& b = *out.buffers;
    b.buffers[0] = b.validity.allocated() ? b.validity.data() : nullptr;
    b.buffers[1] = b.values.data();
    b.buffers[2] = b.data.data();
    for (std::size_t x = 0; x < 3; ++x) held.at.buffers[x] = b.buffers[x];
    held.at.n_buffers = texts ? 3 : 2;
    held.at.offset = 0;
    held.at.null_count = out.null_count;
    held.own = std::move(out.buffers);
    return std::nullopt;
  }

  // Whether row i of the batch has a contract: an expiration that is neither null nor zero.
  static bool contract(const TickData::Column& strike, const std::vector<ChildView>& views,
                       std::size_t i) {
    if (strike.gate == kNoGate) return false;
    const ChildView& e = views[strike.gate];
    return e.valid(i) && e.value<std::int32_t>(i) != 0;
  }

  // A number column's copy: its values, a null where its rule reads the field's absence.
  NewColumn copied_values(const TickData::Column& c, const std::vector<ChildView>& views,
                          std::size_t k, std::size_t n) {
    const ChildView& v = views[k];
    NewColumn out;
    const std::size_t width = c.spec.type == DataType::Int32 ? 4 : 8;
    out.buffers->values = detail::Buffer(n * width);
    std::byte* values = out.buffers->values.data();
    for (std::size_t i = 0; i < n; ++i) {
      bool present = v.valid(i);
      if (c.spec.rule == ValueRule::NonZero) present = present && v.value<std::int32_t>(i) != 0;
      if (c.spec.rule == ValueRule::ExpirationGated) {
        if (!contract(c, views, i)) {
          present = false;
        } else if (!present) {
          // A row with a contract and no strike holds 0.0, which the export writes.
          std::memset(values + i * width, 0, width);
          continue;
        }
      }
      if (present) {
        std::memcpy(values + i * width,
                    static_cast<const std::byte*>(v.values) +
                        (v.at + static_cast<std::int64_t>(i)) * static_cast<std::int64_t>(width),
                    width);
      } else {
        std::memset(values + i * width, 0, width);
        out.null_at(i, n);
      }
    }
    return out;
  }

  // A text column's copy with 32-bit offsets: a right of no character null (or "" where the
  // list's rights are never null), a right as the export writes its character, a row without a
  // symbol "". No buffers when its texts outgrow the offsets.
  NewColumn copied_texts(const TickData::Column& c, const ChildView& v, std::size_t n) {
    const bool right = c.spec.rule == ValueRule::Right || c.spec.rule == ValueRule::RightOrEmpty;
    // The text of row i as the list's batch writes it; nothing for a null.
    char scratch[4];
    const auto text_of = [&](std::size_t i) -> std::optional<std::string_view> {
      if (!v.valid(i)) {
        if (c.spec.nullable && c.field != nullptr) return std::nullopt;
        return std::string_view();
      }
      const std::string_view s = v.text(i);
      if (!right) return s;
      const auto cp = s.empty() ? std::optional<std::int32_t>(0) : one_code_point(s);
      if (!cp || *cp == 0) {
        if (c.spec.rule == ValueRule::Right) return std::nullopt;
        return std::string_view();
      }
      return std::string_view(scratch, text::encode_utf8(*cp, scratch));
    };
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = text_of(i)) bytes += s->size();
    }
    if (bytes > kMaxTextBytes) return NewColumn{nullptr, 0};
    NewColumn out;
    out.buffers->values = detail::Buffer((n + 1) * sizeof(std::int32_t));
    out.buffers->data = detail::Buffer(bytes);
    auto* offsets = out.buffers->values.as<std::int32_t>();
    char* data = out.buffers->data.as<char>();
    std::int32_t pos = 0;
    offsets[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = text_of(i);
      if (!s) {
        out.null_at(i, n);
      } else if (!s->empty()) {
        std::memcpy(data + pos, s->data(), s->size());
        pos += static_cast<std::int32_t>(s->size());
      }
      offsets[i + 1] = pos;
    }
    return out;
  }

  const decode::KindSpec& kind_;
  std::unique_ptr<TickData> data_;
};

// Makes a list's rows from its data: each batch's rows in stretches, filled by the calling thread
// and, for a large list, by a few helpers.
template <class R>
class RowMaker {
  // Plain rows (a RowBuffer) are made a block at a time in a small block of their own, zeroed
  // there, and copied to their place; rows that own a text are made zeroed at once and filled
  // where they lie.
  static constexpr bool kPlain = std::is_trivially_copyable_v<R>;
  static_assert(!kPlain || sizeof(R) <= kStageBytes);

 public:
  explicit RowMaker(const TickData& data)
      : data_(data), shared_(std::make_shared<Shared>()) {}
  RowMaker(const RowMaker&) = delete;
  RowMaker& operator=(const RowMaker&) = delete;
  // However the making ends (a stop, a failure, an exception), no helper fills a row past this
  // point.
  ~RowMaker() { stop_helpers(); }

  BatchResult<std::optional<decode::AnyDecoded>> run(const std::function<bool()>& keep_going) {
    if (!keep_going()) return std::nullopt;
    if (fault_points::fires(fault_points::Point::ArrowRows)) {
      return std::unexpected(BatchError::out_of_memory());
    }
    const std::size_t total = data_.rows_;
    if constexpr (kPlain) {
      // Every byte of each row is written by its fill, so none is zeroed here first.
      rows_.reserve(total);
      rows_.resize_for_overwrite(total);
    } else {
      rows_.resize(total);
    }
    const bool streamed = kPlain && total * sizeof(R) >= kStreamedBytes;
    start_helpers(total);
    {
      std::lock_guard lock(shared_->m);
      for (const auto& b : data_.held_) {
        for (std::size_t from = 0; from < b->n; from += kStretchRows) {
          shared_->queue.push_back(
              {b.get(), from, std::min(b->n, from + kStretchRows), rows_.data(), streamed});
        }
      }
    }
    shared_->work.notify_all();
    bool stopped = false;
    for (;;) {
      {
        std::unique_lock lock(shared_->m);
        if (shared_->failed) break;
        if (!shared_->queue.empty()) {
          fill_next(*shared_, lock);
        } else if (shared_->busy == 0) {
          break;
        } else {
          shared_->done.wait_for(lock, kWaitTurn);
        }
      }
      if (!keep_going()) {
        stopped = true;
        break;
      }
    }
    stop_helpers();
    if (stopped) return std::nullopt;
    if (shared_->failed) return std::unexpected(std::move(shared_->failed->error));
    decode::DecodedTicks<R> out{std::move(rows_), {data_.names_, {}}};
    if (data_.symbols_) out.columns.symbols = read_symbols();
    return std::optional<decode::AnyDecoded>(
        std::in_place, std::in_place_type<decode::DecodedTicks<R>>, std::move(out));
  }

 private:
  // Rows [from, to) of a batch (its own indices), to be made at `rows` + the batch's base.
  struct Stretch {
    const TickData::Batch* batch = nullptr;
    std::size_t from = 0, to = 0;
    R* rows = nullptr;
    bool streamed = false;  // its rows go to their place by stores that bypass the cache
  };
  // What the helpers and the making thread share; a helper holds it as long as it may run, so
  // that one let go at the exit's edge touches nothing freed.
  struct Shared {
    std::mutex m;
    std::condition_variable work;  // helpers: a stretch to fill, or the close
    std::condition_variable done;  // the making thread: a stretch filled
    std::deque<Stretch> queue;
    std::size_t busy = 0;  // stretches being filled
    bool closing = false;
    std::optional<Failure> failed;  // the lowest row's failure
  };

  // Helpers for a list of `rows` rows: a few for a large one, up to the processors this thread
  // may run on (the making thread is one of them). A helper that cannot start leaves its share to
  // the others and to this thread.
  void start_helpers(std::size_t rows) {
    const std::size_t most = std::min(kMostThreads, usable_cpus());
    const std::size_t want = std::clamp<std::size_t>(rows / kParallelRows, 1, most) - 1;
    while (helpers_.size() < want) {
      auto t = LibraryThread::start("velqor-rows", [shared = shared_, this] { help(*shared); });
      if (!t) break;
      helpers_.push_back(std::move(*t));
    }
  }

  // A helper's life: stretches as they are posted, until the close.
  void help(Shared& sh) noexcept {
    std::unique_lock lock(sh.m);
    for (;;) {
      sh.work.wait(lock, [&] { return sh.closing || !sh.queue.empty(); });
      if (sh.closing) return;
      fill_next(sh, lock, true);
    }
  }

  // The first posted stretch filled, the lock let go meanwhile (held on entry and on return).
  void fill_next(Shared& sh, std::unique_lock<std::mutex>& lock, bool helper = false) noexcept {
    const Stretch s = sh.queue.front();
    sh.queue.pop_front();
    ++sh.busy;
    lock.unlock();
    if (helper) fault_points::hold(fault_points::Point::ArrowRowsHelper);
    std::optional<Failure> f;
    try {
      fill_rows(s);
    } catch (const std::bad_alloc&) {
      f = Failure{s.batch->base + s.from, BatchError::out_of_memory()};
    }
    rows_stored(s.streamed);
    lock.lock();
    --sh.busy;
    if (f && (!sh.failed || f->row < sh.failed->row)) sh.failed = std::move(f);
    sh.done.notify_all();
  }

  // No stretch is filled after this, and every helper has ended (or was let go at the exit's
  // edge, holding only what it shares).
  void stop_helpers() noexcept {
    {
      std::unique_lock lock(shared_->m);
      shared_->closing = true;
      shared_->queue.clear();
      shared_->work.notify_all();
      shared_->done.wait(lock, [&] { return shared_->busy == 0; });
    }
    for (LibraryThread& t : helpers_) t.join();
    helpers_.clear();
  }

  // The rows of a stretch, a block at a time.
  void fill_rows(const Stretch& s) {
    const TickData::Batch& batch = *s.batch;
    if constexpr (kPlain) {
      alignas(64) std::byte stage[kStageBytes];
      const std::size_t block = kStageBytes / sizeof(R);
      for (std::size_t b = s.from; b < s.to; b += block) {
        const std::size_t e = std::min(s.to, b + block);
        std::memset(stage, 0, (e - b) * sizeof(R));
        fill_block(batch, b, e, stage);
        copy_rows(reinterpret_cast<std::byte*>(s.rows + batch.base + b), stage,
                  (e - b) * sizeof(R), s.streamed);
      }
    } else {
      const std::size_t block = std::max<std::size_t>(64, kBlockBytes / sizeof(R));
      for (std::size_t b = s.from; b < s.to; b += block) {
        const std::size_t e = std::min(s.to, b + block);
        fill_block(batch, b, e, reinterpret_cast<std::byte*>(s.rows + batch.base + b));
      }
    }
  }

  // Rows [b, e) of the batch (its own indices) written from `out` on, a row every sizeof(R).
  void fill_block(const TickData::Batch& batch, std::size_t b, std::size_t e, std::byte* out) {
    const std::vector<TickData::Column>& plan = data_.plan_;
    for (std::size_t k = 0; k < plan.size(); ++k) {
      if (plan[k].field == nullptr) continue;
      const ChildView v = view_of(batch.columns[k].at);
      // Every row null (a stock's contract columns): each already holds the field's absence.
      if (batch.n > 0 && v.null_count == static_cast<std::int64_t>(batch.n)) continue;
      fill(plan[k], v, b, e, out);
    }
  }

  // One column of rows [b, e) of a batch into the rows from `out` on. The column is laid out as
  // the list's batch lays it out, so a null is the field's absence, which is the zero its row
  // holds already: only the values the column holds are written.
  void fill(const TickData::Column& c, const ChildView& v, std::size_t b, std::size_t e,
            std::byte* out) const {
    const std::size_t off = c.field->offset;
    const auto row = [&](std::size_t i) { return out + (i - b) * sizeof(R); };
    const bool nulls = v.validity != nullptr && v.null_count != 0;
    // put(i) for each row that holds a value: one loop without a test where none is null.
    const auto each = [&](auto&& put) {
      if (nulls) {
        for (std::size_t i = b; i < e; ++i) {
          if (v.valid(i)) put(i);
        }
      } else {
        for (std::size_t i = b; i < e; ++i) put(i);
      }
    };
    switch (c.spec.rule) {
      case ValueRule::Plain:
        if (c.spec.type == DataType::Int32) {
          each([&](std::size_t i) { store(row(i), off, v.value<std::int32_t>(i)); });
        } else {  // Int64 or Float64: the bits as they are, NaNs included
          each([&](std::size_t i) { store(row(i), off, v.value<std::uint64_t>(i)); });
        }
        return;
      case ValueRule::Presence:
        // The value and its presence flag as one word (its padding the zero the row holds).
        static_assert(sizeof(decode::OptI32) == 8 && offsetof(decode::OptI32, present) == 4);
        each([&](std::size_t i) {
          store(row(i), off,
                std::uint64_t{static_cast<std::uint32_t>(v.value<std::int32_t>(i))} |
                    (std::uint64_t{1} << 32));
        });
        return;
      case ValueRule::NonZero:
        each([&](std::size_t i) { store(row(i), off, v.value<std::int32_t>(i)); });
        return;
      case ValueRule::ExpirationGated:
        each([&](std::size_t i) { store(row(i), off, v.value<std::uint64_t>(i)); });
        return;
      case ValueRule::Right:
      case ValueRule::RightOrEmpty:
        each([&](std::size_t i) {
          const std::string_view s = v.text(i);
          if (s.empty()) return;
          if (const auto cp = one_code_point(s)) store(row(i), off, *cp);
        });
        return;
      case ValueRule::StatusName:
        each([&](std::size_t i) {
          if (const auto status = status_of(v.text(i))) store(row(i), off, *status);
        });
        return;
      case ValueRule::Text:
        each([&](std::size_t i) {
          *reinterpret_cast<std::string*>(row(i) + off) = std::string(v.text(i));
        });
        return;
    }
  }

  decode::SymbolColumn read_symbols() const {
    Symbols symbols;
    std::size_t at = 0;
    for (std::size_t k = 0; k < data_.plan_.size(); ++k) {
      if (data_.plan_[k].field == nullptr) at = k;
    }
    for (const auto& b : data_.held_) {
      const ChildView v = view_of(b->columns[at].at);
      for (std::size_t i = 0; i < b->n; ++i) symbols.add(v.text(i));
    }
    return std::move(symbols).settle();
  }

  const TickData& data_;
  decode::TickVec<R> rows_;
  std::shared_ptr<Shared> shared_;
  std::vector<LibraryThread> helpers_;
};

template <class D>
struct RowOf;
template <class R>
struct RowOf<decode::DecodedTicks<R>> {
  using type = R;
};

template <std::size_t... I>
BatchResult<std::optional<decode::AnyDecoded>> make_kind(const TickData& data,
                                                         const std::function<bool()>& keep_going,
                                                         std::index_sequence<I...>) {
  using Make = BatchResult<std::optional<decode::AnyDecoded>> (*)(const TickData&,
                                                                 const std::function<bool()>&);
  static constexpr Make makes[] = {[](const TickData& d, const std::function<bool()>& go) {
    using R = typename RowOf<std::variant_alternative_t<I, decode::AnyDecoded>>::type;
    return RowMaker<R>(d).run(go);
  }...};
  return makes[static_cast<std::size_t>(data.kind())](data, keep_going);
}

}  // namespace tick_import

BatchResult<std::shared_ptr<const TickData>> read_tick_data(decode::TickKind kind,
                                                            ArrowArrayStream& stream,
                                                            std::size_t expected_rows) noexcept {
  (void)expected_rows;  // the batches are held as they come: their count needs no room ahead
  try {
    return tick_import::DataReader(kind).run(stream);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

BatchResult<std::optional<decode::AnyDecoded>> make_tick_rows(
    const TickData& data, const std::function<bool()>& keep_going) noexcept {
  try {
    return tick_import::make_kind(data, keep_going,
                     std::make_index_sequence<std::variant_size_v<decode::AnyDecoded>>{});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace velqor::arrow
