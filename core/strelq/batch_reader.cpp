#include "core/strelq/batch_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "core/strelq/contract_columns.hpp"
#include "core/strelq/event_table.hpp"
#include "core/strelq/strelq_error.hpp"

namespace velqor::strelq {
namespace {

constexpr std::size_t kBlockBound = 4;
constexpr std::size_t kMaxCapacity = 4096;
constexpr std::size_t kMaxBatchSize = 1'048'576;
// A full-size batch is not reserved up front: most batches are cut by age long before.
constexpr std::size_t kMostReserved = 65536;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

constexpr arrow::DataType arrow_type_of(ArrowType t) {
  switch (t) {
    case ArrowType::Utf8:
      return arrow::DataType::Utf8;
    case ArrowType::Int32:
      return arrow::DataType::Int32;
    case ArrowType::Int64:
      return arrow::DataType::Int64;
    case ArrowType::UInt64:
      return arrow::DataType::UInt64;
    case ArrowType::Float64:
      break;
  }
  return arrow::DataType::Float64;
}

// One cell of a column of type T. A chain of alternatives rather than std::visit, inlined into
// the row's append: the value then stays in registers instead of passing through memory.
template <arrow::DataType T>
[[gnu::always_inline]] inline void append(arrow::ColumnBuilder& c, const AttrValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return c.append_int_of<T>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return c.append_uint_of<T>(*u);
  if (const auto* d = std::get_if<double>(&v)) return c.append_double_of<T>(*d);
  if (const auto* t = std::get_if<std::string_view>(&v)) return c.append_text_of<T>(*t);
  c.append_null_of<T>();
}

// Empty columns of a streamed batch, with room for `rows` rows.
std::vector<arrow::ColumnBuilder> batch_columns(std::size_t rows) {
  std::vector<arrow::ColumnBuilder> cols;
  cols.reserve(kBatchColumns.size());
  for (const BatchColumn& c : kBatchColumns) {
    const arrow::DataType t = arrow_type_of(c.type);
    cols.emplace_back(t, rows, t == arrow::DataType::Utf8 ? rows * 8 : 0);
  }
  return cols;
}

}  // namespace

arrow::DataType arrow_type(ArrowType t) { return arrow_type_of(t); }

void append_cell(arrow::ColumnBuilder& c, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          c.append_int(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          c.append_uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          c.append_double(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          c.append_text(x);
        } else {
          c.append_null();
        }
      },
      v);
}

BatchReaderConfig BatchReaderConfig::make(Backpressure backpressure,
                                          std::optional<std::size_t> capacity,
                                          std::optional<std::uint64_t> linger_ms,
                                          std::optional<std::size_t> batch_size) {
  BatchReaderConfig c;
  c.backpressure = backpressure;
  c.capacity =
      backpressure == Backpressure::DropOldest ? capacity.value_or(kBlockBound) : kBlockBound;
  c.capacity = std::clamp<std::size_t>(c.capacity, 1, kMaxCapacity);
  // Ten years is as good as never and keeps the clock arithmetic in range.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600 * 1000;
  c.linger = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min(linger_ms.value_or(50), kLongest)));
  c.batch_size = std::clamp<std::size_t>(batch_size.value_or(65536), 1, kMaxBatchSize);
  return c;
}

std::shared_ptr<const arrow::Schema> batch_schema() {
  // Never destroyed: a reader may start on a library thread while the exit handlers run.
  static const auto* const schema = [] {
    auto s = std::make_shared<arrow::Schema>();
    for (const BatchColumn& c : kBatchColumns) {
      s->fields.push_back(arrow::Field{std::string(c.name), arrow_type(c.type), c.nullable});
    }
    return new std::shared_ptr<const arrow::Schema>(std::move(s));
  }();
  return *schema;
}

namespace {
// Made at load, not by the first batch stream (on a feed job thread): a fork while a thread is
// inside a function-local static's making leaves the child that static's guard taken for good.
[[maybe_unused]] const bool g_schema_at_load = (batch_schema(), true);
}  // namespace

// --- queue ------------------------------------------------------------------------------------

void BatchQueue::wake_reader(std::unique_lock<std::mutex>& lock) {
  std::function<void()> waker = std::move(waker_);
  waker_ = nullptr;
  lock.unlock();
  if (waker) waker();
}

void BatchQueue::push(arrow::RecordBatch batch, std::uint64_t reconnects) {
  std::unique_lock lock(mutex_);
  if (mode_ == Backpressure::DropOldest) {
    while (batches_.size() >= bound_) {
      batches_.pop_front();
      reconnects_.pop_front();
      ++dropped_;
    }
  } else {
    while (batches_.size() >= bound_) {
      if (closed_ || halted_) return;  // nobody will make room: the batch is dropped
      space_.wait_for(lock, kWaitSlice);
    }
  }
  batches_.push_back(std::move(batch));
  reconnects_.push_back(reconnects);
  wake_reader(lock);
}

void BatchQueue::set_error(Error error) {
  std::unique_lock lock(mutex_);
  if (!error_) error_ = std::move(error);
  wake_reader(lock);
}

void BatchQueue::finish() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  space_.notify_all();
  wake_reader(lock);
}

void BatchQueue::halt() {
  std::lock_guard lock(mutex_);
  halted_ = true;
  space_.notify_all();
}

PullResult BatchQueue::poll_pop(std::function<void()> waker, std::uint64_t* reconnects) {
  std::lock_guard lock(mutex_);
  if (!batches_.empty()) {
    arrow::RecordBatch b = std::move(batches_.front());
    batches_.pop_front();
    if (reconnects != nullptr) *reconnects = reconnects_.front();
    reconnects_.pop_front();
    space_.notify_all();
    return b;
  }
  if (error_) {
    Error e = std::move(*error_);
    error_.reset();
    return e;
  }
  if (finished_ || closed_) return PullEnd{};
  waker_ = std::move(waker);
  return PullPending{};
}

void BatchQueue::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  space_.notify_all();
  wake_reader(lock);
}

bool BatchQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t BatchQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// --- handler ----------------------------------------------------------------------------------

BatchHandler::BatchHandler(std::shared_ptr<BatchQueue> queue, const BatchReaderConfig& config)
    : queue_(std::move(queue)),
      schema_(batch_schema()),
      batch_size_(config.batch_size),
      linger_(config.linger),
      columns_(fresh_columns()) {}

std::vector<arrow::ColumnBuilder> BatchHandler::fresh_columns() const {
  return batch_columns(std::min(batch_size_, kMostReserved));
}

DrainResult BatchHandler::run_pass(const std::function<DrainResult()>& pass) {
  // A closed reader wants nothing more: the session's end follows.
  if (queue_->closed()) return {DrainStatus::Ended};
  const DrainResult r = pass();
  if (rows_ != 0 && std::chrono::steady_clock::now() - first_row_ >= linger_) flush();
  return r;
}

namespace {

// Column K's cell of a data event of alternative `alt`: the event's value where its kind fills
// the column, else null. Every getter is known at compile time, so the cell is read straight from
// the event.
template <std::size_t K>
[[gnu::always_inline]] inline void append_data_cell(arrow::ColumnBuilder& column,
                                                    const StreamEvent& event, std::size_t alt) {
  constexpr arrow::DataType type = arrow_type_of(kBatchColumns[K].type);
  if (((kBatchColumns[K].kinds >> (alt - 1)) & 1u) != 0) {
    append<type>(column, kBatchColumns[K].get(event));
  } else {
    column.append_null_of<type>();
  }
}

// One row of data alternative A: the columns other kinds fill are null without a look.
template <std::size_t A, std::size_t... K>
void append_row(std::span<arrow::ColumnBuilder> columns, const StreamEvent& event,
                std::index_sequence<K...>) {
  (append_data_cell<K>(columns[K], event, A), ...);
}

template <std::size_t... A>
void append_row_of(std::span<arrow::ColumnBuilder> columns, const StreamEvent& event,
                   std::index_sequence<A...>) {
  constexpr auto cols = std::make_index_sequence<kBatchColumns.size()>{};
  ((event.index() == A + 1 ? (append_row<A + 1>(columns, event, cols), 0) : 0), ...);
}

// Rows taken a column at a time in tiles this long: the tile's events stay in the cache while
// each column reads them, and each column's loop keeps its buffers in registers.
constexpr std::size_t kTileRows = 128;

// The columns read from the event's contract or its kind alone: a tile reads each event's
// contract once, and these columns read it from there, rather than each calling its getter (out
// of line, a visit of the event each) once a row.
enum class FromContract : std::uint8_t { No, Kind, Symbol, SecType, Expiration, Strike, Right };
// Told by the column's name, which the table pairs with those getters: the sanitizers' builds do
// not take two functions' addresses compared as a constant expression. The test of tiles against
// rows read one at a time holds the pairing.
template <std::size_t K>
constexpr FromContract from_contract() {
  constexpr std::string_view name = kBatchColumns[K].name;
  if (name == "event_type") return FromContract::Kind;
  if (name == "symbol") return FromContract::Symbol;
  if (name == "sec_type") return FromContract::SecType;
  if (name == "expiration") return FromContract::Expiration;
  if (name == "strike") return FromContract::Strike;
  if (name == "right") return FromContract::Right;
  return FromContract::No;
}

// The kind text of each data alternative, from the class table.
constexpr auto kKindByAlternative = [] {
  std::array<std::string_view, kFirstControlEvent> by{};
  for (const EventClassRow& row : kEventClasses) {
    if (row.alternative && *row.alternative < kFirstControlEvent) by[*row.alternative] = row.kind;
  }
  return by;
}();

// The contract a data event names (null when it names none), without a visit.
template <std::size_t... A>
[[gnu::always_inline]] inline const Contract* data_contract(const StreamEvent& e,
                                                            std::index_sequence<A...>) {
  const Contract* c = nullptr;
  ((e.index() == A + 1 ? (c = std::get<A + 1>(e).contract.get(), 0) : 0), ...);
  return c;
}

// Column F's value of contract `c`, through the function the column's getter calls.
template <FromContract F>
[[gnu::always_inline]] inline auto contract_value(const Contract& c) {
  if constexpr (F == FromContract::Symbol) {
    return contract_column::symbol(c);
  } else if constexpr (F == FromContract::SecType) {
    return contract_column::sec_type(c);
  } else if constexpr (F == FromContract::Expiration) {
    return contract_column::expiration(c);
  } else if constexpr (F == FromContract::Strike) {
    return contract_column::strike(c);
  } else {
    static_assert(F == FromContract::Right);
    return contract_column::right(c);
  }
}

// What a cell of a column of type T stores, and the getters' values as such cells, by the
// ColumnBuilder's own rule of conversion, so that a tile built from these holds the bytes the rows
// appended one by one hold. Each writes the value to `out` and says whether there is one (a flag
// and a store rather than an optional, which the compiler kept in memory); a nullopt is a null.
template <arrow::DataType T>
using CellOf = arrow::ColumnBuilder::Value<T>;

template <arrow::DataType T, class V>
[[gnu::always_inline]] inline bool cell_value(const V& v, CellOf<T>& out) {
  if constexpr (requires { v.has_value(); }) {
    return v.has_value() && cell_value<T>(*v, out);
  } else {
    return arrow::ColumnBuilder::convert<T>(v, out);
  }
}

template <arrow::DataType T>
[[gnu::always_inline]] inline bool attr_cell_value(const AttrValue& v, CellOf<T>& out) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return cell_value<T>(*i, out);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return cell_value<T>(*u, out);
  if (const auto* d = std::get_if<double>(&v)) return cell_value<T>(*d, out);
  if (const auto* t = std::get_if<std::string_view>(&v)) return cell_value<T>(*t, out);
  return false;
}

// Column K's getter of a data event known to be of alternative A, inlined whole: with the
// alternative known, its look for the event's alternative (a chain of them for a column several
// kinds fill) folds away, and the value stays in registers.
template <std::size_t K, std::size_t A>
[[gnu::flatten]] inline AttrValue value_of(const StreamEvent& e) {
  if (e.index() != A) __builtin_unreachable();
  // A constant, so that the call is a direct one the flattening can inline.
  constexpr AttrValue (*get)(const StreamEvent&) = kBatchColumns[K].get;
  return get(e);
}

// What a tile's columns read of its events once: each one's alternative and contract, and which
// data alternatives occur in it (bit A - 1 for alternative A, as a column's `kinds`).
struct Tile {
  std::span<const StreamEvent* const> events;
  std::array<std::uint8_t, kTileRows> alternatives;
  std::array<const Contract*, kTileRows> contracts;
  std::uint8_t kinds = 0;
};

// Column K's cell of the tile's row i into `out`, and whether it holds one: not where the
// event's kind does not fill the column.
template <std::size_t K>
[[gnu::always_inline]] inline bool tile_cell(const Tile& tile, std::size_t i,
                                             CellOf<arrow_type_of(kBatchColumns[K].type)>& out) {
  constexpr arrow::DataType type = arrow_type_of(kBatchColumns[K].type);
  constexpr std::uint8_t kinds = kBatchColumns[K].kinds;
  constexpr FromContract f = from_contract<K>();
  const std::size_t alt = tile.alternatives[i];
  if (alt < 1 || alt >= kFirstControlEvent) __builtin_unreachable();  // data events only
  if (((kinds >> (alt - 1)) & 1u) == 0) return false;
  if constexpr (f == FromContract::Kind) {
    return cell_value<type>(kKindByAlternative[alt], out);
  } else if constexpr (f != FromContract::No) {
    const Contract* c = tile.contracts[i];
    return c != nullptr && cell_value<type>(contract_value<f>(*c), out);
  } else {
    // The alternatives this column's kinds name, each a test of the event's: one for most.
    bool filled = false;
    [&]<std::size_t... A>(std::index_sequence<A...>) {
      (void)((((kinds >> A) & 1u) != 0 && alt == A + 1 &&
              (filled = attr_cell_value<type>(value_of<K, A + 1>(*tile.events[i]), out), true)) ||
             ...);
    }(std::make_index_sequence<kFirstControlEvent - 1>{});
    return filled;
  }
}

// Column K's cells of a tile, built in arrays (the values, zero where null, and the bitmap a
// word of 64 rows at a time in a register) and appended at once; a column no event of the tile
// fills is its nulls at once.
template <std::size_t K>
void append_tile_column(arrow::ColumnBuilder& column, const Tile& tile) {
  constexpr arrow::DataType type = arrow_type_of(kBatchColumns[K].type);
  const std::size_t n = tile.events.size();
  if ((tile.kinds & kBatchColumns[K].kinds) == 0) return column.append_nulls(n);
  std::array<CellOf<type>, kTileRows> cells;
  std::array<std::uint64_t, kTileRows / 64> valid{};
  std::size_t filled = 0;
  for (std::size_t w = 0; w * 64 < n; ++w) {
    std::uint64_t bits = 0;
    const std::size_t end = std::min(n, w * 64 + 64);
    for (std::size_t i = w * 64; i < end; ++i) {
      CellOf<type> cell{};
      const bool has = tile_cell<K>(tile, i, cell);
      cells[i] = has ? cell : CellOf<type>{};
      bits |= static_cast<std::uint64_t>(has) << (i % 64);
      filled += has;
    }
    valid[w] = bits;
  }
  if constexpr (type == arrow::DataType::Utf8) {
    column.append_texts(cells.data(), valid.data(), n, n - filled);
  } else {
    column.append_cells(cells.data(), valid.data(), n, n - filled);
  }
}

template <std::size_t... K>
void append_tile(std::span<arrow::ColumnBuilder> columns,
                 std::span<const StreamEvent* const> events, std::index_sequence<K...>) {
  Tile tile;
  tile.events = events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::size_t alt = events[i]->index();
    tile.alternatives[i] = static_cast<std::uint8_t>(alt);
    tile.kinds |= static_cast<std::uint8_t>(1u << (alt - 1));
    tile.contracts[i] =
        data_contract(*events[i], std::make_index_sequence<kFirstControlEvent - 1>{});
  }
  (append_tile_column<K>(columns[K], tile), ...);
}

}  // namespace

void append_data_row(std::span<arrow::ColumnBuilder> columns, const StreamEvent& event) {
  append_row_of(columns, event, std::make_index_sequence<kFirstControlEvent - 1>{});
}

void append_data_rows(std::span<arrow::ColumnBuilder> columns,
                      std::span<const StreamEvent* const> events) {
  for (std::size_t from = 0; from < events.size(); from += kTileRows) {
    append_tile(columns, events.subspan(from, std::min(kTileRows, events.size() - from)),
                std::make_index_sequence<kBatchColumns.size()>{});
  }
}

arrow::BatchResult<arrow::RecordBatch> data_batch(std::span<const StreamEvent* const> events) {
  try {
    std::vector<arrow::ColumnBuilder> cols = batch_columns(events.size());
    std::vector<const StreamEvent*> data;
    data.reserve(events.size());
    for (const StreamEvent* e : events) {
      if (is_data_event(*e)) data.push_back(e);
    }
    append_data_rows(cols, data);
    return arrow::finish_batch(batch_schema(), cols);
  } catch (const std::bad_alloc&) {
    return std::unexpected(arrow::BatchError{arrow::BatchError::Kind::OutOfMemory, "out of memory"});
  }
}

void BatchHandler::deliver(const StreamEvent& event) {
  if (std::holds_alternative<events::Reconnected>(event)) {
    flush();
    ++reconnects_;
    return;
  }
  if (!is_data_event(event)) return;
  if (rows_ == 0) first_row_ = std::chrono::steady_clock::now();
  append_row_of(columns_, event, std::make_index_sequence<kFirstControlEvent - 1>{});
  if (++rows_ >= batch_size_) flush();
}

void BatchHandler::flush() {
  if (rows_ == 0) return;
  rows_ = 0;
  std::vector<arrow::ColumnBuilder> full = std::exchange(columns_, fresh_columns());
  auto batch = arrow::finish_batch(schema_, full);
  if (!batch) {
    const std::string text = batch.error().kind == arrow::BatchError::Kind::OutOfMemory
                                 ? std::string("out of memory")
                                 : batch.error().message;
    queue_->set_error(
        Error::Stream{StreamErrorKind::ProtocolError, "arrow batch assembly failed: " + text});
    return;
  }
  queue_->push(std::move(*batch), reconnects_);
}

void BatchHandler::on_end(DrainStatus status, const Session& session) {
  flush();
  if (status == DrainStatus::EndedAbnormally) {
    queue_->set_error(
        into_core_error(StrelqError{StrelqError::Kind::Dispatcher, std::string(kIoThreadFailed)}));
  } else if (status == DrainStatus::Ended && session.reconnects_exhausted()) {
    queue_->set_error(Error::Stream{StreamErrorKind::Disconnected,
                                    "strelq session ended and will not reconnect"});
  }
  queue_->finish();
}

}  // namespace velqor::strelq
