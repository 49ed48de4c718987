#include "core/arrow/tick_import.hpp"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/arrow/tick_columns.hpp"
#include "core/util/library_thread.hpp"

namespace velqor::arrow {
namespace {

// Rows are filled a block at a time, each block's rows written column by column while they are
// still in cache, as the export reads them; plain rows in a block of their own (kStageBytes),
// then copied to their place.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kStageBytes = std::size_t{16} << 10;
// From this size on a list's rows go to their place by stores that bypass the cache.
constexpr std::size_t kStreamedBytes = std::size_t{4} << 20;

// A stream's structures, released however the read ends.
using SchemaHolder = Owned<ArrowSchema>;
using ArrayHolder = Owned<ArrowArray>;

// From this many rows on the rows are filled by a few threads at once, a stretch of a batch at a
// time: writing a list's rows is what the read of a large one costs.
constexpr std::size_t kParallelRows = std::size_t{1} << 17;
constexpr std::size_t kMostThreads = 4;
constexpr std::size_t kStretchRows = std::size_t{1} << 14;
// The batches read and not yet released: the one being read, and those whose rows are being made.
constexpr std::size_t kMostHeld = 3;

std::string type_text(std::string_view format) {
  const std::string_view name = format_type_name(format);
  return name.empty() ? fmt::format("the Arrow type of format \"{}\"", format) : std::string(name);
}

// The export's format of the type, or for a text also a large string or a string view.
bool format_fits(DataType type, std::string_view format) {
  return format == format_of(type) ||
         (type == DataType::Utf8 && (format == "U" || format == "vu"));
}

// How a text column holds its texts: 32-bit offsets (string), 64-bit ones (large_string), or
// 16-byte views into buffers of their own (string_view, polars' texts).
enum class TextLayout : std::uint8_t { Offsets32, Offsets64, Views };

// One column of the stream, and the field (or the list's symbols) it fills.
struct Column {
  std::size_t child = 0;
  TickColumn spec{};
  const decode::FieldSpec* field = nullptr;  // nullptr: the list's symbols
  TextLayout text = TextLayout::Offsets32;
};

// One column of one batch as its buffers give it, rows [0, length) after the struct's offset.
struct ChildView {
  const std::uint8_t* validity = nullptr;
  const void* values = nullptr;
  const char* data = nullptr;
  const void* const* buffers = nullptr;  // every buffer (a view's text lies in one of them)
  std::int64_t n_buffers = 0;
  std::int64_t at = 0;  // the first row's index in the buffers
  std::int64_t null_count = 0;
  bool all_null = false;  // every row is null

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
  std::string_view text(std::size_t i, TextLayout layout) const noexcept {
    const std::int64_t k = at + static_cast<std::int64_t>(i);
    if (layout == TextLayout::Views) {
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
    if (layout == TextLayout::Offsets64) {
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

std::optional<decode::CalendarStatus> status_of(std::string_view s) {
  for (std::size_t i = 0; i < decode::kCalendarStatusTexts.size(); ++i) {
    if (decode::kCalendarStatusTexts[i] == s) return static_cast<decode::CalendarStatus>(i);
  }
  return std::nullopt;
}

// The list's symbols as they are read: one text while every row so far has it, then one per row.
class Symbols {
 public:
  void add(std::optional<std::string_view> s) {
    if (!per_row_) {
      if (rows_ == 0) {
        common_ = s ? std::optional<std::string>(*s) : std::nullopt;
        ++rows_;
        return;
      }
      const bool same = s ? (common_ && *common_ == *s) : !common_;
      if (same) {
        ++rows_;
        return;
      }
      per_row_ = true;
      each_.assign(rows_, common_);
    }
    each_.push_back(s ? std::optional<std::string>(*s) : std::nullopt);
    ++rows_;
  }
  decode::SymbolColumn settle() && {
    // A list that carries symbols keeps its column however few rows it has: one without rows
    // (or without one text they share) carries them per row.
    if (!per_row_ && rows_ > 0 && common_) {
      return {decode::SymbolColumn::Uniform{std::move(common_)}};
    }
    if (!per_row_) each_.assign(rows_, common_);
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

// The wider stores where the processor has them (a third less time than 16 bytes at a time).
bool has_avx2() noexcept {
  __builtin_cpu_init();  // this may run before the compiler's own start-up code has
  return __builtin_cpu_supports("avx2");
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

template <class R>
class Reader {
  // Plain rows (a RowBuffer) are made a block at a time in a small block of their own, zeroed
  // there, and copied to their place; rows that own a text are made zeroed at once and filled
  // where they lie.
  static constexpr bool kPlain = std::is_trivially_copyable_v<R>;
  static_assert(!kPlain || sizeof(R) <= kStageBytes);

 public:
  Reader(const decode::KindSpec& kind, std::size_t expected)
      : kind_(kind), expected_(expected), shared_(std::make_shared<Shared>()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // However the read ends (a failure, an exception), no helper fills a row past this point.
  ~Reader() { stop_helpers(); }

  BatchResult<decode::AnyDecoded> run(ArrowArrayStream& stream) {
    SchemaHolder schema;
    if (int rc = stream.get_schema(&stream, &schema.c); rc != 0) {
      return std::unexpected(stream_failed(stream, rc));
    }
    if (auto e = plan(schema.c)) return std::unexpected(std::move(*e));
    if (expected_ > 0) {
      try {
        rows_.reserve(expected_);
      } catch (const std::bad_alloc&) {
        expected_ = 0;  // only a hint: the rows grow as they come instead
      } catch (const std::length_error&) {
        expected_ = 0;
      }
    }
    // Each batch is read, its rows made (by the helpers, while the next is read), and released:
    // what is held beside the rows is a few batches, never the whole stream.
    std::size_t total = 0;
    bool ended = false;
    for (;;) {
      release_filled();
      if (!ended && !failed() && held_.size() < kMostHeld) {
        read_one(stream, total, ended);
        continue;
      }
      if (held_.empty()) break;
      help_or_wait();
    }
    stop_helpers();
    {
      std::lock_guard lock(shared_->m);
      if (shared_->failed) return std::unexpected(std::move(shared_->failed->error));
    }
    if constexpr (kPlain) {
      if (rows_.capacity() > total) rows_.shrink_to_fit();
    }
    decode::DecodedTicks<R> out{std::move(rows_), {}};
    for (const decode::FieldSpec& f : kind_.fields) {
      if (std::any_of(cols_.begin(), cols_.end(),
                      [&](const Column& c) { return c.field == &f; })) {
        out.columns.columns.emplace_back(f.column);
      }
    }
    if (symbols_) out.columns.symbols = std::move(*symbols_).settle();
    return decode::AnyDecoded(std::in_place_type<decode::DecodedTicks<R>>, std::move(out));
  }

 private:
  // One batch of the stream: its array, its columns' buffers, where its rows go, how many of its
  // stretches are not filled yet (under the shared lock).
  struct Batch {
    ArrayHolder array;
    std::vector<ChildView> views;
    std::size_t base = 0, n = 0;
    std::size_t unfilled = 0;
  };
  // Rows [from, to) of a batch (its own indices), to be made at `rows` + the batch's base.
  struct Stretch {
    Batch* batch = nullptr;
    std::size_t from = 0, to = 0;
    R* rows = nullptr;
    bool streamed = false;  // its rows go to their place by stores that bypass the cache
  };
  // A failure and the row it was met at (a batch's own failures at its first row).
  struct Failure {
    std::size_t row;
    BatchError error;
  };
  // What the helpers and the reading thread share; a helper holds it as long as it may run, so
  // that one let go at the exit's edge touches nothing freed.
  struct Shared {
    std::mutex m;
    std::condition_variable work;  // helpers: a stretch to fill, or the close
    std::condition_variable done;  // the reading thread: a stretch filled
    std::deque<Stretch> queue;
    std::size_t busy = 0;  // stretches being filled
    bool closing = false;
    std::optional<Failure> failed;  // the lowest row's failure
  };

  static BatchError stream_failed(ArrowArrayStream& stream, int rc) {
    const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    return BatchError::invalid(
        fmt::format("the Arrow stream failed: {}",
                    text != nullptr ? std::string(text) : fmt::format("error {}", rc)));
  }

  BatchError refuse(std::string text) const {
    return BatchError::invalid(std::move(text));
  }

  std::optional<BatchError> plan(const ArrowSchema& s) {
    if (s.format == nullptr || std::string_view(s.format) != "+s") {
      return refuse("the Arrow data is not a table of columns (a struct of fields)");
    }
    for (std::int64_t i = 0; i < s.n_children; ++i) {
      const ArrowSchema& child = *s.children[i];
      const std::string_view name = child.name != nullptr ? child.name : "";
      const std::string_view format = child.format != nullptr ? child.format : "";
      Column c;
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
      if (std::any_of(cols_.begin(), cols_.end(),
                      [&](const Column& o) { return o.spec.name == c.spec.name; })) {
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
      if (c.field == nullptr) symbols_.emplace();
      if (c.spec.rule == ValueRule::ExpirationGated) gate_ = true;
      cols_.push_back(c);
    }
    return std::nullopt;
  }

  // Checks a batch's layout and reads where its columns' buffers are; its rows start at `base`.
  std::optional<BatchError> take(Batch& batch, std::size_t base) {
    const ArrowArray& a = batch.array.c;
    if (a.length < 0 || a.offset < 0 || a.n_children != static_cast<std::int64_t>(cols_.size())) {
      return refuse("an Arrow batch does not hold the columns its schema names");
    }
    const auto n = static_cast<std::size_t>(a.length);
    if (a.null_count != 0 && a.n_buffers > 0 && a.buffers[0] != nullptr) {
      const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = a.offset + static_cast<std::int64_t>(i);
        if (((bits[k >> 3] >> (k & 7)) & 1) == 0) {
          return refuse(fmt::format("row {} of the Arrow data is null", base + i));
        }
      }
    }
    batch.views.resize(cols_.size());
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      const ArrowArray& child = *a.children[cols_[k].child];
      const bool viewed = cols_[k].text == TextLayout::Views;
      const std::int64_t need = cols_[k].spec.type == DataType::Utf8 ? 3 : 2;
      if ((viewed ? child.n_buffers < need : child.n_buffers != need) ||
          child.length < a.offset + a.length || child.offset < 0) {
        return refuse(fmt::format("column \"{}\" of an Arrow batch is not laid out as its type",
                                  cols_[k].spec.name));
      }
      ChildView& v = batch.views[k];
      v.validity = static_cast<const std::uint8_t*>(child.buffers[0]);
      v.values = child.buffers[1];
      v.data = need == 3 && !viewed ? static_cast<const char*>(child.buffers[2]) : nullptr;
      v.buffers = child.buffers;
      v.n_buffers = child.n_buffers;
      v.at = child.offset + a.offset;
      v.null_count = child.null_count;
      v.all_null = child.length > 0 && child.null_count == child.length && v.validity != nullptr;
      if (n > 0 && v.values == nullptr) {
        return refuse(fmt::format("column \"{}\" of an Arrow batch has no values",
                                  cols_[k].spec.name));
      }
    }
    batch.base = base;
    batch.n = n;
    return std::nullopt;
  }

  bool failed() {
    std::lock_guard lock(shared_->m);
    return shared_->failed.has_value();
  }

  // The lowest row's failure is the one told, as one pass over the rows would have met it first.
  void note(Failure f) {
    std::lock_guard lock(shared_->m);
    if (!shared_->failed || f.row < shared_->failed->row) shared_->failed = std::move(f);
  }

  // The stream's next batch: checked, room made for its rows, its symbols read, its rows posted.
  void read_one(ArrowArrayStream& stream, std::size_t& total, bool& ended) {
    auto batch = std::make_unique<Batch>();
    if (int rc = stream.get_next(&stream, &batch->array.c); rc != 0) {
      note({total, stream_failed(stream, rc)});
      ended = true;
      return;
    }
    if (batch->array.c.release == nullptr) {
      ended = true;
      return;
    }
    if (auto e = take(*batch, total)) {
      note({total, std::move(*e)});
      ended = true;
      return;
    }
    if (batch->n == 0) return;
    make_room(total + batch->n);
    if (symbols_) read_symbols(*batch);
    total += batch->n;
    post(std::move(batch));
  }

  // Rows [0, n) of the list exist; a buffer too small grows (to twice what it holds, at least)
  // once no helper is writing into it.
  void make_room(std::size_t n) {
    if (n > rows_.capacity()) {
      wait_all_filled();
      rows_.reserve(std::max(n, 2 * rows_.capacity()));
    }
    if constexpr (kPlain) {
      // Every byte of each row is written by its fill, so none is zeroed here first.
      rows_.resize_for_overwrite(n);
    } else {
      rows_.resize(n);
    }
  }

  // The batch's rows in stretches: filled here where the list is small, else by the helpers (and
  // this thread, while it has no batch to read).
  void post(std::unique_ptr<Batch> batch) {
    Batch& b = *batch;
    const std::size_t known = std::max(expected_, b.base + b.n);
    const bool streamed = kPlain && known * sizeof(R) >= kStreamedBytes;
    start_helpers(known);
    R* rows = rows_.data();
    if (helpers_.empty()) {
      if (auto f = fill_rows({&b, 0, b.n, rows, streamed})) note(std::move(*f));
      rows_stored(streamed);
    } else {
      {
        std::lock_guard lock(shared_->m);
        for (std::size_t from = 0; from < b.n; from += kStretchRows) {
          shared_->queue.push_back(
              {&b, from, std::min(b.n, from + kStretchRows), rows, streamed});
          ++b.unfilled;
        }
      }
      shared_->work.notify_all();
    }
    held_.push_back(std::move(batch));
  }

  // Helpers for a list of `known` rows so far: a few for a large one, up to the processors this
  // thread may run on (the reading thread is one of them). A helper that cannot start leaves its
  // share to the others and to this thread.
  void start_helpers(std::size_t known) {
    const std::size_t most = std::min(kMostThreads, usable_cpus_);
    const std::size_t want = std::clamp<std::size_t>(known / kParallelRows, 1, most) - 1;
    while (!no_more_helpers_ && helpers_.size() < want) {
      auto t = LibraryThread::start("velqor-rows", [shared = shared_, this] { help(*shared); });
      if (!t) {
        no_more_helpers_ = true;
        break;
      }
      helpers_.push_back(std::move(*t));
    }
  }

  // A helper's life: stretches as they are posted, until the close.
  void help(Shared& sh) noexcept {
    std::unique_lock lock(sh.m);
    for (;;) {
      sh.work.wait(lock, [&] { return sh.closing || !sh.queue.empty(); });
      if (sh.closing) return;
      fill_next(sh, lock);
    }
  }

  // The first posted stretch filled, the lock let go meanwhile (held on entry and on return).
  void fill_next(Shared& sh, std::unique_lock<std::mutex>& lock) noexcept {
    const Stretch s = sh.queue.front();
    sh.queue.pop_front();
    ++sh.busy;
    lock.unlock();
    std::optional<Failure> f;
    try {
      f = fill_rows(s);
    } catch (const std::bad_alloc&) {
      f = Failure{s.batch->base + s.from, BatchError::out_of_memory()};
    } catch (const std::exception& e) {
      f = Failure{s.batch->base + s.from, BatchError::invalid(e.what())};
    }
    rows_stored(s.streamed);
    lock.lock();
    --sh.busy;
    --s.batch->unfilled;
    if (f && (!sh.failed || f->row < sh.failed->row)) sh.failed = std::move(f);
    sh.done.notify_all();
  }

  // The reading thread, with no batch to read: a posted stretch filled, or a wait for one.
  void help_or_wait() {
    Shared& sh = *shared_;
    std::unique_lock lock(sh.m);
    if (!sh.queue.empty()) {
      fill_next(sh, lock);
      return;
    }
    sh.done.wait(lock, [&] { return !sh.queue.empty() || held_.front()->unfilled == 0; });
  }

  void wait_all_filled() {
    Shared& sh = *shared_;
    std::unique_lock lock(sh.m);
    while (!sh.queue.empty()) fill_next(sh, lock);
    sh.done.wait(lock, [&] { return sh.busy == 0; });
  }

  // The batches whose rows are all made, from the first: released here, on the reading thread.
  void release_filled() {
    for (;;) {
      std::unique_ptr<Batch> gone;
      {
        std::lock_guard lock(shared_->m);
        if (held_.empty() || held_.front()->unfilled != 0) return;
        gone = std::move(held_.front());
        held_.pop_front();
      }
    }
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

  // The rows of a stretch, a block at a time: the failure of its lowest row.
  std::optional<Failure> fill_rows(const Stretch& s) {
    const Batch& batch = *s.batch;
    if constexpr (kPlain) {
      alignas(64) std::byte stage[kStageBytes];
      const std::size_t block = kStageBytes / sizeof(R);
      for (std::size_t b = s.from; b < s.to; b += block) {
        const std::size_t e = std::min(s.to, b + block);
        std::memset(stage, 0, (e - b) * sizeof(R));
        if (auto f = fill_block(batch, b, e, stage)) return f;
        copy_rows(reinterpret_cast<std::byte*>(s.rows + batch.base + b), stage,
                  (e - b) * sizeof(R), s.streamed);
      }
    } else {
      const std::size_t block = std::max<std::size_t>(64, kBlockBytes / sizeof(R));
      for (std::size_t b = s.from; b < s.to; b += block) {
        const std::size_t e = std::min(s.to, b + block);
        auto* out = reinterpret_cast<std::byte*>(s.rows + batch.base + b);
        if (auto f = fill_block(batch, b, e, out)) return f;
      }
    }
    return std::nullopt;
  }

  // Rows [b, e) of the batch (its own indices) written from `out` on, a row every sizeof(R).
  std::optional<Failure> fill_block(const Batch& batch, std::size_t b, std::size_t e,
                                    std::byte* out) {
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      if (cols_[k].field == nullptr) continue;
      if (auto f = fill(cols_[k], batch.views[k], batch.base, b, e, out)) return f;
    }
    if (gate_) ungate(out, e - b);
    return std::nullopt;
  }

  void read_symbols(const Batch& batch) {
    for (std::size_t k = 0; k < cols_.size(); ++k) {
      if (cols_[k].field != nullptr) continue;
      const ChildView& v = batch.views[k];
      for (std::size_t i = 0; i < batch.n; ++i) {
        symbols_->add(v.valid(i) ? std::optional<std::string_view>(v.text(i, cols_[k].text))
                                 : std::nullopt);
      }
    }
  }

  Failure null_refused(const Column& c, std::size_t row) const {
    return {row, refuse(fmt::format("column \"{}\" holds a null at row {}, which {} rows cannot "
                                    "hold there",
                                    c.spec.name, row, kind_.row_type))};
  }

  // One column of rows [b, e) of a batch whose rows start at `base` in the list, into the rows
  // from `out` on. A null is the field's absence, which is the zero its row holds already, so only
  // the values the column holds are written.
  std::optional<Failure> fill(const Column& c, const ChildView& v, std::size_t base,
                              std::size_t b, std::size_t e, std::byte* out) const {
    const std::size_t off = c.field->offset;
    const auto row = [&](std::size_t i) { return out + (i - b) * sizeof(R); };
    const bool nulls = v.validity != nullptr && v.null_count != 0;
    if (nulls && !c.spec.nullable) {
      for (std::size_t i = b; i < e; ++i) {
        if (!v.valid(i)) return null_refused(c, base + i);
      }
    }
    if (v.all_null) return std::nullopt;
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
        return std::nullopt;
      case ValueRule::Presence:
        // The value and its presence flag as one word (its padding the zero the row holds).
        static_assert(sizeof(decode::OptI32) == 8 && offsetof(decode::OptI32, present) == 4);
        each([&](std::size_t i) {
          store(row(i), off,
                std::uint64_t{static_cast<std::uint32_t>(v.value<std::int32_t>(i))} |
                    (std::uint64_t{1} << 32));
        });
        return std::nullopt;
      case ValueRule::NonZero:
        each([&](std::size_t i) { store(row(i), off, v.value<std::int32_t>(i)); });
        return std::nullopt;
      case ValueRule::ExpirationGated:
        each([&](std::size_t i) { store(row(i), off, v.value<std::uint64_t>(i)); });
        return std::nullopt;
      case ValueRule::Right:
      case ValueRule::RightOrEmpty:
        for (std::size_t i = b; i < e; ++i) {
          if (!v.valid(i)) continue;
          const std::string_view s = v.text(i, c.text);
          if (s.empty()) continue;
          const auto cp = one_code_point(s);
          if (!cp) {
            return Failure{base + i, refuse(fmt::format("column \"{}\" holds \"{}\" at row {}, "
                                                        "which is no right (one character)",
                                                        c.spec.name, s, base + i))};
          }
          store(row(i), off, *cp);
        }
        return std::nullopt;
      case ValueRule::StatusName:
        for (std::size_t i = b; i < e; ++i) {
          const std::string_view s = v.text(i, c.text);
          const auto status = status_of(s);
          if (!status) {
            return Failure{base + i,
                           refuse(fmt::format("column \"{}\" holds \"{}\" at row {}, which is "
                                              "no day type",
                                              c.spec.name, s, base + i))};
          }
          store(row(i), off, *status);
        }
        return std::nullopt;
      case ValueRule::Text:
        for (std::size_t i = b; i < e; ++i) {
          *reinterpret_cast<std::string*>(row(i) + off) = std::string(v.text(i, c.text));
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // A strike whose row has no contract expiration reads as none, whatever the column held; as
  // the export shows it, so the rows read back show what was written.
  void ungate(std::byte* out, std::size_t n) const {
    const std::size_t gate = *contract_expiration_offset(kind_);
    for (const decode::FieldSpec& f : kind_.fields) {
      if (tick_column(f).rule != ValueRule::ExpirationGated) continue;
      for (std::size_t i = 0; i < n; ++i) {
        std::byte* row = out + i * sizeof(R);
        std::int32_t expiration = 0;
        std::memcpy(&expiration, row + gate, sizeof expiration);
        if (expiration == 0) store(row, f.offset, std::uint64_t{0});
      }
    }
  }

  const decode::KindSpec& kind_;
  std::size_t expected_;
  std::vector<Column> cols_;
  decode::TickVec<R> rows_;
  std::optional<Symbols> symbols_;
  bool gate_ = false;
  bool no_more_helpers_ = false;
  const std::size_t usable_cpus_ = usable_cpus();
  std::deque<std::unique_ptr<Batch>> held_;  // read, in order; released once their rows are made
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
BatchResult<decode::AnyDecoded> read_kind(decode::TickKind kind, ArrowArrayStream& stream,
                                          std::size_t expected, std::index_sequence<I...>) {
  using Read = BatchResult<decode::AnyDecoded> (*)(ArrowArrayStream&, std::size_t);
  static constexpr Read reads[] = {[](ArrowArrayStream& s, std::size_t rows) {
    using R = typename RowOf<std::variant_alternative_t<I, decode::AnyDecoded>>::type;
    return Reader<R>(decode::kind_spec(decode::RowTraits<R>::kind), rows).run(s);
  }...};
  return reads[static_cast<std::size_t>(kind)](stream, expected);
}

}  // namespace

BatchResult<decode::AnyDecoded> tick_rows_from_stream(decode::TickKind kind,
                                                      ArrowArrayStream& stream,
                                                      std::size_t expected_rows) noexcept {
  try {
    return read_kind(kind, stream, expected_rows,
                     std::make_index_sequence<std::variant_size_v<decode::AnyDecoded>>{});
  } catch (const std::bad_alloc&) {
    return std::unexpected(BatchError::out_of_memory());
  }
}

}  // namespace velqor::arrow
