#include "core/strelq/recording_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/strelq/batch_reader.hpp"
#include "core/strelq/contract.hpp"
#include "core/strelq/event_table.hpp"
#include "core/util/text.hpp"

namespace velqor::strelq {
namespace {

using arrow::DataType;

// The columns of the session events, after the streamed batches' own.
struct ExtraColumn {
  std::string_view name;
  DataType type;
  AttrValue (*get)(const StreamEvent&);
};

AttrValue payload_of(const StreamEvent& e) {
  if (const auto* f = std::get_if<events::UnknownFrame>(&e)) {
    return std::span<const std::uint8_t>(f->payload);
  }
  if (const auto* p = std::get_if<events::Ping>(&e)) {
    return std::span<const std::uint8_t>(p->payload);
  }
  return std::monostate{};
}

using namespace events;
constexpr ExtraColumn kExtraColumns[] = {
    {"text", DataType::Utf8,
     detail::first_of<&LoginSuccess::permissions, &ServerError::message, &ParseError::message,
                      &RecordingError::message>},
    {"contract_id", DataType::Int32, detail::member<&ContractAssigned::id>},
    {"req_id", DataType::Int32, detail::member<&ReqResponse::req_id>},
    {"result", DataType::Int32, detail::member<&ReqResponse::result>},
    {"reason", DataType::Int32,
     detail::first_of<&Disconnected::reason, &Reconnecting::reason, &ReconnectsExhausted::reason>},
    {"attempt", DataType::Int64,
     detail::first_of<&Reconnecting::attempt, &ReconnectsExhausted::attempts>},
    {"delay_ms", DataType::UInt64,
     detail::first_of<&Reconnecting::delay_ms, &RecordingBehind::waits>},
    {"code", DataType::Int32, detail::member<&UnknownFrame::code>},
    {"payload", DataType::Utf8, payload_of},
};
constexpr std::size_t kBase = kBatchColumns.size();
constexpr std::size_t kEventType = 0, kReceivedAt = 8;

void append(arrow::ColumnBuilder& c, const AttrValue& v) {
  if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&v)) {
    c.append_text(text::lower_hex(*bytes));
  } else {
    append_cell(c, v);
  }
}

// Made at load, not by its first user (the writer's thread, say): a fork while that one was at
// it would leave the child the static's guard held.
[[maybe_unused]] const bool g_schema_at_load = (recording_schema(), true);

}  // namespace

std::shared_ptr<const arrow::Schema> recording_schema() {
  static const auto* const schema = [] {
    auto s = std::make_shared<arrow::Schema>();
    for (const BatchColumn& c : kBatchColumns) {
      // Session events have no contract, time of day or date.
      const bool nullable = c.nullable || (c.name != "event_type" && c.name != "received_at_ns");
      s->fields.push_back(arrow::Field{std::string(c.name), arrow_type(c.type), nullable});
    }
    for (const ExtraColumn& c : kExtraColumns) {
      s->fields.push_back(arrow::Field{std::string(c.name), c.type, true});
    }
    return new std::shared_ptr<const arrow::Schema>(std::move(s));
  }();
  return *schema;
}

std::vector<arrow::ColumnBuilder> recording_columns() {
  const arrow::Schema& schema = *recording_schema();
  std::vector<arrow::ColumnBuilder> cols;
  cols.reserve(schema.fields.size());
  for (const arrow::Field& f : schema.fields) {
    cols.emplace_back(f.type, kRecordingBatchRows,
                      f.type == DataType::Utf8 ? kRecordingBatchRows * 8 : 0);
  }
  return cols;
}

void append_recorded_row(std::vector<arrow::ColumnBuilder>& cols, const StreamEvent& e,
                         std::uint64_t at) {
  if (is_data_event(e)) {
    // The streamed batches' row (its receive time is `at`), then no session-event cell.
    append_data_row(cols, e);
    for (std::size_t i = kBase; i < cols.size(); ++i) cols[i].append_null();
    return;
  }
  const EventClassRow* row = event_class_of(e);
  for (std::size_t i = 0; i < kBase; ++i) {
    if (i == kEventType) {
      cols[i].append_text(row ? row->kind : std::string_view());
    } else if (i == kReceivedAt) {
      cols[i].append_uint(at);
    } else {
      append(cols[i], kBatchColumns[i].get(e));
    }
  }
  for (std::size_t i = 0; i < std::size(kExtraColumns); ++i) {
    append(cols[kBase + i], kExtraColumns[i].get(e));
  }
}

void append_recorded_data_rows(std::vector<arrow::ColumnBuilder>& columns,
                               std::span<const StreamEvent* const> events) {
  append_data_rows(columns, events);
  for (std::size_t i = kBase; i < columns.size(); ++i) columns[i].append_nulls(events.size());
}

arrow::BatchResult<arrow::RecordBatch> recording_batch(std::span<const RecordedEvent> events) {
  try {
    std::vector<arrow::ColumnBuilder> cols = recording_columns();
    for (const RecordedEvent& e : events) append_recorded_row(cols, e.event, e.at);
    return arrow::finish_batch(recording_schema(), cols);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        arrow::BatchError{arrow::BatchError::Kind::OutOfMemory, "out of memory"});
  }
}

namespace {

// The index of a column of the recording schema by name, found as the code is compiled.
consteval std::size_t column(std::string_view name) {
  for (std::size_t i = 0; i < kBatchColumns.size(); ++i) {
    if (kBatchColumns[i].name == name) return i;
  }
  for (std::size_t i = 0; i < std::size(kExtraColumns); ++i) {
    if (kExtraColumns[i].name == name) return kBase + i;
  }
  return static_cast<std::size_t>(-1);
}

struct Row {
  const std::vector<arrow::ipc::ColumnView>& cols;
  std::int64_t i;

  bool null(std::size_t k) const { return cols[k].is_null(i); }
  std::int32_t i32(std::size_t k) const {
    return cols[k].is_null(i) ? 0 : cols[k].value<std::int32_t>(i);
  }
  std::int64_t i64(std::size_t k) const {
    return cols[k].is_null(i) ? 0 : cols[k].value<std::int64_t>(i);
  }
  std::uint64_t u64(std::size_t k) const {
    return cols[k].is_null(i) ? 0 : cols[k].value<std::uint64_t>(i);
  }
  double f64(std::size_t k) const { return cols[k].is_null(i) ? 0.0 : cols[k].value<double>(i); }
  std::string_view text(std::size_t k) const {
    return cols[k].is_null(i) ? std::string_view() : cols[k].text(i);
  }
  std::vector<std::uint8_t> bytes(std::size_t k) const {
    const std::string_view hex = text(k);
    std::vector<std::uint8_t> out;
    auto digit = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'a' + 10; };
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
      out.push_back(static_cast<std::uint8_t>(digit(hex[k]) * 16 + digit(hex[k + 1])));
    }
    return out;
  }
};

using namespace events;

// Whether an alternative is an event only the recorder makes about itself: delivered to the
// program live, never recorded.
constexpr bool recorder_own(std::size_t alt) {
  return alt == detail::alt<RecordingBehind>() || alt == detail::alt<RecordingError>();
}

// The alternative of an event type a recording holds: none for an unknown type, or for one of
// the recorder's own.
std::optional<std::size_t> alternative_of_kind(std::string_view kind) {
  for (const EventClassRow& row : kEventClasses) {
    if (row.kind == kind && row.alternative && !recorder_own(*row.alternative)) {
      return row.alternative;
    }
  }
  return std::nullopt;
}

// --- which cells a row holds ------------------------------------------------------------------
//
// The writer fills, for each event type, the same columns every time (append_recorded_row),
// except for a contract's expiration, strike and right, which only an option has. A row that
// holds a cell its type never has, or lacks one it always has, is damage: a null where the
// writer writes a value would be read as 0 (or a data event without its contract), handed on.
// What the writer fills is learnt from the writer itself, once, with an event of each type.

constexpr std::size_t kColumns = kBase + std::size(kExtraColumns);
static_assert(kColumns <= 64);

struct Filled {
  std::array<std::uint64_t, std::variant_size_v<StreamEvent>> always{};  // bit k: column k
  std::array<std::uint64_t, std::variant_size_v<StreamEvent>> option{};   // only an option's
};

template <std::size_t... I>
std::array<StreamEvent, sizeof...(I)> one_of_each(std::index_sequence<I...>) {
  return {StreamEvent(std::in_place_index<I>)...};
}

const Filled& filled() {
  static const Filled* const table = [] {
    auto* out = new Filled;
    const auto stock = std::make_shared<const Contract>(stock_contract("SPY"));
    const auto opt =
        std::make_shared<const Contract>(option_contract("SPY", 20250117, true, 450'000));
    auto cells = [](StreamEvent e, const ContractRef& c) {
      std::visit(
          [&](auto& v) {
            if constexpr (requires { v.contract = c; }) v.contract = c;
          },
          e);
      std::vector<arrow::ColumnBuilder> cols = recording_columns();
      append_recorded_row(cols, e, 1);
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < cols.size(); ++k) {
        if (cols[k].null_count() == 0) bits |= std::uint64_t{1} << k;
      }
      return bits;
    };
    auto events = one_of_each(std::make_index_sequence<std::variant_size_v<StreamEvent>>());
    for (std::size_t alt = 1; alt < events.size(); ++alt) {
      const std::uint64_t with_stock = cells(events[alt], stock);
      out->always[alt] = with_stock;
      out->option[alt] = cells(events[alt], opt) & ~with_stock;
    }
    return out;
  }();
  return *table;
}

// Made at load, not by its first user (a reader's thread): see recording_schema().
[[maybe_unused]] const bool g_filled_at_load = (filled(), true);

// Recorded contracts are shared by value, as the feed shares one per contract id.
class Contracts {
 public:
  ContractRef of(const Row& r) {
    if (r.null(column("symbol"))) return nullptr;
    Contract c;
    c.sec_type = static_cast<SecType>(r.i32(column("sec_type")));
    if (!r.null(column("expiration"))) c.expiration = r.i32(column("expiration"));
    if (!r.null(column("strike"))) {
      c.strike_thousandths =
          static_cast<std::int32_t>(std::llround(r.f64(column("strike")) * 1000.0));
    }
    if (!r.null(column("right"))) c.is_call = r.text(column("right")) == "C";
    auto key = std::make_tuple(std::string(r.text(column("symbol"))), static_cast<int>(c.sec_type),
                               c.expiration.value_or(-1), c.strike_thousandths.value_or(-1),
                               c.is_call ? int(*c.is_call) : -1);
    auto [it, fresh] = known_.try_emplace(std::move(key));
    if (fresh) {
      c.symbol = std::make_shared<const std::string>(std::get<0>(it->first));
      it->second = std::make_shared<const Contract>(std::move(c));
    }
    return it->second;
  }

 private:
  std::map<std::tuple<std::string, int, int, int, int>, ContractRef> known_;

 public:
  // The alternative of an event type, the last one's kept: rows of one kind come in runs.
  std::optional<std::size_t> kind(std::string_view text) {
    if (text != last_kind_) {
      last_kind_ = text;
      last_alt_ = alternative_of_kind(text);
    }
    return last_alt_;
  }

 private:
  std::string_view last_kind_;
  std::optional<std::size_t> last_alt_;
};

// --- what the reader takes as a code -----------------------------------------------------------
//
// A cell the reader turns into an enum or an index (a security type, a subscription's answer, a
// disconnect's reason, a frame's code, a call or put, a strike in thousandths, a payload's bytes)
// holds one of the values the feed sends, or the row is damage, as the live decoder refuses a
// contract whose sec_type it does not know (decode_contract): one flipped bit must not become
// another value handed on as good, nor an index past a table. Judged for every row before any
// event is made (check_recorded_rows), so event_of takes these cells as they are.

// What is wrong with an integer cell of column `k` (`name`) that an event takes as a code: none,
// or one that is no code of [lo, hi] that `known` (when given) knows.
std::optional<std::string> code_fault(const Row& r, std::size_t k, std::string_view name,
                                      std::int64_t lo, std::int64_t hi,
                                      bool (*known)(std::int64_t) = nullptr) {
  if (r.null(k)) return fmt::format("a row has no {}", name);
  const std::int64_t v =
      recording_schema()->fields[k].type == DataType::Int64 ? r.i64(k) : r.i32(k);
  if (v < lo || v > hi || (known != nullptr && !known(v))) {
    return fmt::format("a row's {} {} is none the feed sends", name, v);
  }
  return std::nullopt;
}

bool known_reason(std::int64_t v) { return find_reason(static_cast<DisconnectReason>(v)); }

// Whether a symbol is the one a data event of a contract id the session was not told of has
// ("__pending:<id>", placeholder_contract).
bool placeholder_symbol(std::string_view symbol) {
  constexpr std::string_view kPrefix = "__pending:";
  if (!symbol.starts_with(kPrefix)) return false;
  const std::string_view digits = symbol.substr(kPrefix.size());
  std::int32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return ec == std::errc() && end == digits.data() + digits.size() &&
         placeholder_contract(id).symbol_text() == symbol;
}

// What is wrong with which cells a row of alternative `alt` (of type `kind`) holds, or nothing.
std::optional<std::string> presence_fault(const Row& r, std::size_t alt, std::string_view kind) {
  const std::uint64_t always = filled().always[alt], option = filled().option[alt];
  const auto& fields = recording_schema()->fields;
  for (std::size_t k = 0; k < kColumns; ++k) {
    if ((option >> k & 1) != 0) continue;  // the contract's own, judged by contract_fault
    const bool held = !r.null(k);
    if (held == ((always >> k & 1) != 0)) continue;
    if (!held) return fmt::format("a row has no {}", fields[k].name);
    return fmt::format("a row of event type {} holds {}, which no such event has", kind,
                       fields[k].name);
  }
  return std::nullopt;
}

// A contract's cells: its security type (0 to 3, as the live decoder takes a contract's, or -1
// for a data event's contract the session was not told of), an option's expiration, call or put
// and strike in thousandths as the writer writes them (contract_columns.hpp), and none of them
// for a contract of another type.
std::optional<std::string> contract_fault(const Row& r, std::size_t alt) {
  const std::int64_t sec = r.i32(column("sec_type"));
  const bool pending = sec == static_cast<int>(SecType::Unknown) && alt < kFirstControlEvent &&
                       placeholder_symbol(r.text(column("symbol")));
  if (!pending) {
    if (auto f = code_fault(r, column("sec_type"), "sec_type", static_cast<int>(SecType::Stock),
                            static_cast<int>(SecType::Rate))) {
      return f;
    }
  }
  const bool is_option = sec == static_cast<int>(SecType::Option);
  for (const std::string_view name : {"expiration", "strike", "right"}) {
    const std::size_t k = name == "expiration" ? column("expiration")
                          : name == "strike"   ? column("strike")
                                               : column("right");
    if (r.null(k) == !is_option) continue;
    if (is_option) return fmt::format("an option's row has no {}", name);
    return fmt::format("a row of sec_type {} holds an option's {}", sec, name);
  }
  if (!r.null(column("right"))) {
    const std::string_view right = r.text(column("right"));
    if (right != "C" && right != "P") {
      return fmt::format("a row's right {} is neither C nor P", text::quoted_excerpt(right));
    }
  }
  if (!r.null(column("strike"))) {
    const double strike = r.f64(column("strike"));
    // As the reader rounds it (1.005 is 1004.999... thousandths), and back as the writer wrote it.
    const double thousandths = strike * 1000.0;
    const bool in_range = std::isfinite(thousandths) && std::fabs(thousandths) < 0x1p62;
    const long long whole = in_range ? std::llround(thousandths) : 0;
    if (!in_range || whole < INT32_MIN || whole > INT32_MAX ||
        static_cast<double>(whole) / 1000.0 != strike) {
      return fmt::format("a row's strike {} is no number of thousandths", strike);
    }
  }
  return std::nullopt;
}

// A payload's cell: lower-case hexadecimal digits, two a byte.
std::optional<std::string> payload_fault(const Row& r) {
  const std::string_view hex = r.text(column("payload"));
  const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (r.null(column("payload")) || hex.size() % 2 != 0 || !digits) {
    return std::string("a row's payload is no bytes in hexadecimal");
  }
  return std::nullopt;
}

// What is wrong with the codes of a row of the event of alternative `alt`, or nothing.
std::optional<std::string> row_fault(const Row& r, std::size_t alt, std::string_view kind) {
  if (r.u64(column("received_at_ns")) == UINT64_MAX) {
    // No clock the feed reads reaches it, and a reading's default end (exclusive) is it.
    return fmt::format("a row's received_at_ns {} is none the feed sends", UINT64_MAX);
  }
  if (auto f = presence_fault(r, alt, kind)) return f;
  if ((alt >= 1 && alt < kFirstControlEvent) || alt == detail::alt<ContractAssigned>()) {
    return contract_fault(r, alt);
  }
  switch (alt) {
    case detail::alt<ReqResponse>():
      return code_fault(r, column("result"), "result", 0,
                        static_cast<int>(ReqResult::InvalidPerms));
    case detail::alt<Disconnected>():
      return code_fault(r, column("reason"), "reason", INT16_MIN, INT16_MAX, known_reason);
    case detail::alt<Reconnecting>():
    case detail::alt<ReconnectsExhausted>():
      if (auto f = code_fault(r, column("reason"), "reason", INT16_MIN, INT16_MAX, known_reason)) {
        return f;
      }
      return code_fault(r, column("attempt"), "attempt", 0, UINT32_MAX);
    case detail::alt<UnknownFrame>():
      if (auto f = code_fault(r, column("code"), "code", 0, UINT8_MAX)) return f;
      return payload_fault(r);
    case detail::alt<Ping>():
      return payload_fault(r);
    default:
      return std::nullopt;
  }
}

std::optional<StreamEvent> event_of(const Row& r, Contracts& contracts) {
  const auto alt = contracts.kind(r.text(column("event_type")));
  if (!alt) return std::nullopt;
  const std::uint64_t at = r.u64(column("received_at_ns"));
  const std::int32_t ms = r.i32(column("ms_of_day")), date = r.i32(column("date"));
  auto reason = [&] { return static_cast<DisconnectReason>(r.i32(column("reason"))); };
  switch (*alt) {
    case detail::alt<Quote>():
      return Quote{ms,
                   r.i32(column("bid_size")),
                   r.i32(column("bid_exchange")),
                   r.f64(column("bid")),
                   r.i32(column("bid_condition")),
                   r.i32(column("ask_size")),
                   r.i32(column("ask_exchange")),
                   r.f64(column("ask")),
                   r.i32(column("ask_condition")),
                   date,
                   at,
                   contracts.of(r)};
    case detail::alt<Trade>():
      return Trade{ms,
                   r.i32(column("sequence")),
                   r.i32(column("condition")),
                   r.i32(column("size")),
                   r.i32(column("exchange")),
                   r.f64(column("price")),
                   date,
                   at,
                   contracts.of(r)};
    case detail::alt<OpenInterest>():
      return OpenInterest{ms, r.i32(column("open_interest")), date, at, contracts.of(r)};
    case detail::alt<Ohlcvc>():
      return Ohlcvc{ms,
                    r.f64(column("open")),
                    r.f64(column("high")),
                    r.f64(column("low")),
                    r.f64(column("close")),
                    static_cast<std::uint64_t>(r.i64(column("volume"))),
                    static_cast<std::uint64_t>(r.i64(column("count"))), date, at, contracts.of(r)};
    case detail::alt<MarketValue>():
      return MarketValue{ms,
                         r.f64(column("market_bid")),
                         r.f64(column("market_ask")),
                         r.f64(column("market_price")),
                         date,
                         at,
                         contracts.of(r)};
    case detail::alt<IndexMarketValue>():
      return IndexMarketValue{ms, r.f64(column("market_price")), date, at, contracts.of(r)};
    case detail::alt<LoginSuccess>():
      return LoginSuccess{std::string(r.text(column("text")))};
    case detail::alt<ContractAssigned>():
      return ContractAssigned{r.i32(column("contract_id")), contracts.of(r)};
    case detail::alt<ReqResponse>():
      return ReqResponse{r.i32(column("req_id")), static_cast<ReqResult>(r.i32(column("result")))};
    case detail::alt<MarketOpen>():
      return MarketOpen{};
    case detail::alt<MarketClose>():
      return MarketClose{};
    case detail::alt<ServerError>():
      return ServerError{std::string(r.text(column("text")))};
    case detail::alt<Disconnected>():
      return Disconnected{reason()};
    case detail::alt<Reconnecting>():
      return Reconnecting{reason(), static_cast<std::uint32_t>(r.i64(column("attempt"))),
                          r.u64(column("delay_ms"))};
    case detail::alt<Reconnected>():
      return Reconnected{};
    case detail::alt<ReconnectsExhausted>():
      return ReconnectsExhausted{reason(), static_cast<std::uint32_t>(r.i64(column("attempt")))};
    case detail::alt<ParseError>():
      return ParseError{std::string(r.text(column("text")))};
    case detail::alt<UnknownFrame>():
      return UnknownFrame{static_cast<std::uint8_t>(r.i32(column("code"))),
                          r.bytes(column("payload"))};
    case detail::alt<Connected>():
      return Connected{};
    case detail::alt<Ping>():
      return Ping{r.bytes(column("payload"))};
    case detail::alt<ReconnectedServer>():
      return ReconnectedServer{};
    case detail::alt<Restart>():
      return Restart{};
    default:  // the recorder's own events among them: never recorded, refused as rows
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_recorded_rows(const arrow::ipc::BatchRead& batch) {
  const auto& kind = batch.columns[kEventType];
  const auto& at = batch.columns[kReceivedAt];
  std::string_view last;  // rows of one kind come in runs
  std::size_t alt = 0;
  for (std::int64_t i = 0; i < batch.rows; ++i) {
    if (kind.is_null(i) || at.is_null(i)) {
      return std::unexpected(Error::codec("a row has no event type or time"));
    }
    const std::string_view k = kind.text(i);
    if (i == 0 || k != last) {
      const auto found = alternative_of_kind(k);
      if (!found) {
        for (const EventClassRow& row : kEventClasses) {
          if (row.kind == k && row.alternative && recorder_own(*row.alternative)) {
            return std::unexpected(Error::codec(fmt::format(
                "a row's event type {} is the recorder's own, which it never records", k)));
          }
        }
        // The file's bytes, quoted escaped and bounded: a NUL or a megabyte of them is no text.
        return std::unexpected(Error::codec(
            fmt::format("a row's event type {} is unknown", text::quoted_excerpt(k))));
      }
      last = k;
      alt = *found;
    }
    if (auto fault = row_fault(Row{batch.columns, i}, alt, last)) {
      return std::unexpected(Error::codec(std::move(*fault)));
    }
  }
  return {};
}

std::uint64_t received_at(const arrow::ipc::BatchRead& batch, std::int64_t row) {
  return batch.columns[kReceivedAt].value<std::uint64_t>(row);
}

Result<std::vector<RecordedEvent>> events_of_rows(const arrow::ipc::BatchRead& batch,
                                                  std::int64_t from, std::int64_t to) {
  std::vector<RecordedEvent> out;
  out.reserve(static_cast<std::size_t>(to - from));
  Contracts contracts;
  const auto& at = batch.columns[kReceivedAt];
  for (std::int64_t i = from; i < to; ++i) {
    auto e = event_of(Row{batch.columns, i}, contracts);
    if (!e) return std::unexpected(Error::codec("a row is no event"));  // check_recorded_rows'
    out.push_back(RecordedEvent{std::move(*e), at.value<std::uint64_t>(i)});
  }
  return out;
}

Result<std::vector<RecordedEvent>> events_of_batch(const arrow::ipc::BatchRead& batch) {
  if (auto checked = check_recorded_rows(batch); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return events_of_rows(batch, 0, batch.rows);
}

}  // namespace velqor::strelq
