// Recorded rows back into events: a cell the reader takes as a code (an enum, an index, a call or
// put, a strike in thousandths, a payload's bytes) holds a value the feed sends, every cell the
// writer fills for an event's type is there and no other, and the event's type and time are
// ones the feed sends, or the row is damage, told by what is wrong with it; the values at the
// edges of each range read back as they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/arrow/ipc_stream.hpp"
#include "core/strelq/event_table.hpp"
#include "core/strelq/recording_rows.hpp"

namespace velqor::strelq {
namespace {

using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

std::size_t column_index(std::string_view name) {
  const auto& fields = recording_schema()->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// The batch message of `events` as the writer writes it, with the cell of column `name` of row
// `row` set to `cell`: a value the writer never writes, as damage leaves it.
std::vector<std::uint8_t> forged_message(const std::vector<RecordedEvent>& events,
                                         std::string_view name, std::int64_t row,
                                         const Cell& cell) {
  const auto schema = recording_schema();
  auto batch = recording_batch(events);
  EXPECT_TRUE(batch);
  const std::vector<std::uint8_t> written = arrow::ipc::batch_message(*schema, batch->array());
  std::size_t used = 0;
  const arrow::ipc::Read r = arrow::ipc::read_message(written, schema.get(), used);
  const auto& read = std::get<arrow::ipc::BatchRead>(r);
  std::vector<arrow::ColumnBuilder> cols = recording_columns();
  const std::size_t forged = column_index(name);
  for (std::int64_t i = 0; i < read.rows; ++i) {
    for (std::size_t k = 0; k < cols.size(); ++k) {
      arrow::ColumnBuilder& c = cols[k];
      if (k == forged && i == row) {
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::monostate>) {
                c.append_null();
              } else if constexpr (std::is_same_v<V, std::int64_t>) {
                c.append_int(v);
              } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                c.append_uint(v);
              } else if constexpr (std::is_same_v<V, double>) {
                c.append_double(v);
              } else {
                c.append_text(v);
              }
            },
            cell);
        continue;
      }
      const arrow::ipc::ColumnView& v = read.columns[k];
      if (v.is_null(i)) {
        c.append_null();
        continue;
      }
      switch (schema->fields[k].type) {
        case arrow::DataType::Int32:
          c.append_int(v.value<std::int32_t>(i));
          break;
        case arrow::DataType::Int64:
          c.append_int(v.value<std::int64_t>(i));
          break;
        case arrow::DataType::UInt64:
          c.append_uint(v.value<std::uint64_t>(i));
          break;
        case arrow::DataType::Float64:
          c.append_double(v.value<double>(i));
          break;
        case arrow::DataType::Utf8:
          c.append_text(v.text(i));
          break;
      }
    }
  }
  auto out = arrow::finish_batch(schema, cols);
  EXPECT_TRUE(out);
  return arrow::ipc::batch_message(*schema, out->array());
}

ContractRef option() {
  return std::make_shared<const Contract>(option_contract("SPY", 20250117, true, 450'000));
}

// One event of each kind whose row holds a code, after a quote (so that the forged row is not
// the batch's first), and rows of a stock's contract, of a contract the session was not told of
// and of a session event with a text.
std::vector<RecordedEvent> every_coded_event() {
  const ContractRef c = option();
  const ContractRef stock = std::make_shared<const Contract>(stock_contract("SPY"));
  const ContractRef pending = std::make_shared<const Contract>(placeholder_contract(12));
  return {
      {events::Quote{34'200'000, 1, 2, 3.5, 4, 5, 6, 7.5, 8, 20250102, 100, c}, 100},
      {events::Quote{34'200'001, 1, 2, 3.5, 4, 5, 6, 7.5, 8, 20250102, 101, c}, 101},
      {events::ContractAssigned{7, c}, 102},
      {events::ReqResponse{1, ReqResult::Subscribed}, 103},
      {events::Disconnected{kTimedOut}, 104},
      {events::Reconnecting{kTimedOut, 2, 500}, 105},
      {events::ReconnectsExhausted{kTimedOut, 3}, 106},
      {events::UnknownFrame{9, {0x0a, 0xff}}, 107},
      {events::Ping{{0x01, 0x02}}, 108},
      {events::Trade{34'200'002, 1, 2, 3, 4, 5.5, 20250102, 109, stock}, 109},
      {events::Quote{34'200'003, 1, 2, 3.5, 4, 5, 6, 7.5, 8, 20250102, 110, pending}, 110},
      {events::LoginSuccess{"all"}, 111},
  };
}

// The row of each kind in every_coded_event().
constexpr std::int64_t kQuote = 1, kAssigned = 2, kReq = 3, kDisconnected = 4, kReconnecting = 5,
                       kExhausted = 6, kUnknownFrame = 7, kPing = 8, kStock = 9, kPending = 10,
                       kLogin = 11;

// What an event read back holds in the forged cell, as a number.
using Reading = std::function<double(const StreamEvent&)>;

template <class E>
const E& as(const StreamEvent& e) {
  return std::get<E>(e);
}
double sec_type(const StreamEvent& e) {
  return static_cast<double>(event_contract(e)->get()->sec_type);
}
double strike(const StreamEvent& e) { return *event_contract(e)->get()->strike_thousandths; }
double is_call(const StreamEvent& e) { return *event_contract(e)->get()->is_call ? 1 : 0; }
double result(const StreamEvent& e) {
  return static_cast<double>(as<events::ReqResponse>(e).result);
}
double reason(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> double {
        if constexpr (requires { v.reason; }) {
          return v.reason;
        } else {
          return NAN;
        }
      },
      e);
}
double attempt(const StreamEvent& e) {
  if (const auto* r = std::get_if<events::Reconnecting>(&e)) return r->attempt;
  return as<events::ReconnectsExhausted>(e).attempts;
}
double code(const StreamEvent& e) { return as<events::UnknownFrame>(e).code; }
double payload_size(const StreamEvent& e) {
  if (const auto* p = std::get_if<events::Ping>(&e)) return static_cast<double>(p->payload.size());
  return static_cast<double>(as<events::UnknownFrame>(e).payload.size());
}

TEST(RecordedRows, ACodeTheFeedNeverSendsIsDamageAndEveryOtherReadsAsWritten) {
  struct Case {
    std::string_view column;
    std::int64_t row;
    Cell cell;
    std::string_view fault;  // empty: read, as `want`
    Reading read = nullptr;
    double want = 0;
  };
  constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      // Every row's type and time, not only the first row's.
      {"received_at_ns", kReq, std::monostate{}, "a row has no event type or time"},
      {"event_type", kPing, std::monostate{}, "a row has no event type or time"},
      // The recorder's own events, and a time no clock reaches, are never recorded.
      {"event_type", kPing, std::string("recording_behind"),
       "a row's event type recording_behind is the recorder's own, which it never records"},
      {"event_type", kPing, std::string("recording_error"),
       "a row's event type recording_error is the recorder's own, which it never records"},
      {"received_at_ns", kQuote, std::uint64_t{UINT64_MAX},
       "a row's received_at_ns 18446744073709551615 is none the feed sends"},
      {"received_at_ns", kPing, std::uint64_t{UINT64_MAX},
       "a row's received_at_ns 18446744073709551615 is none the feed sends"},
      // A contract's security type: 0 to 3, as the live decoder takes a contract's; -1 only for
      // the contract of a data event whose id the session was not told of.
      {"sec_type", kStock, std::int64_t{kI32Min},
       "a row's sec_type -2147483648 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{-2}, "a row's sec_type -2 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{-1}, "a row's sec_type -1 is none the feed sends"},
      {"sec_type", kQuote, std::int64_t{-1}, "a row's sec_type -1 is none the feed sends"},
      {"sec_type", kAssigned, std::int64_t{-1}, "a row's sec_type -1 is none the feed sends"},
      {"sec_type", kPending, std::int64_t{-1}, "", sec_type, -1},
      {"sec_type", kPending, std::int64_t{-2}, "a row's sec_type -2 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{0}, "", sec_type, 0},
      {"sec_type", kStock, std::int64_t{2}, "", sec_type, 2},
      {"sec_type", kStock, std::int64_t{3}, "", sec_type, 3},
      {"sec_type", kQuote, std::int64_t{1}, "", sec_type, 1},
      {"sec_type", kStock, std::int64_t{4}, "a row's sec_type 4 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{5}, "a row's sec_type 5 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{134217729},
       "a row's sec_type 134217729 is none the feed sends"},
      {"sec_type", kStock, std::int64_t{kI32Max},
       "a row's sec_type 2147483647 is none the feed sends"},
      {"sec_type", kQuote, std::monostate{}, "a row has no sec_type"},
      {"sec_type", kAssigned, std::int64_t{4}, "a row's sec_type 4 is none the feed sends"},
      {"sec_type", kAssigned, std::int64_t{1}, "", sec_type, 1},
      // An option's contract has its expiration, strike and right, and no other has any.
      {"sec_type", kQuote, std::int64_t{0}, "a row of sec_type 0 holds an option's expiration"},
      {"sec_type", kAssigned, std::int64_t{2}, "a row of sec_type 2 holds an option's expiration"},
      {"sec_type", kStock, std::int64_t{1}, "an option's row has no expiration"},
      {"expiration", kQuote, std::monostate{}, "an option's row has no expiration"},
      {"strike", kAssigned, std::monostate{}, "an option's row has no strike"},
      {"right", kQuote, std::monostate{}, "an option's row has no right"},
      {"right", kStock, std::string("C"), "a row of sec_type 0 holds an option's right"},
      {"strike", kPending, 1.0, "a row of sec_type -1 holds an option's strike"},
      // A data event and a contract's assignment have their contract.
      {"symbol", kQuote, std::monostate{}, "a row has no symbol"},
      {"symbol", kStock, std::monostate{}, "a row has no symbol"},
      {"symbol", kAssigned, std::monostate{}, "a row has no symbol"},
      // Call or put.
      {"right", kQuote, std::string("C"), "", is_call, 1},
      {"right", kQuote, std::string("P"), "", is_call, 0},
      {"right", kQuote, std::string("X"), "a row's right \"X\" is neither C nor P"},
      {"right", kQuote, std::string("c"), "a row's right \"c\" is neither C nor P"},
      {"right", kAssigned, std::string(""), "a row's right \"\" is neither C nor P"},
      // A strike in thousandths of a dollar, rounded (1.005 is 1004.999... thousandths), within
      // the 32 bits a contract holds.
      {"strike", kQuote, 1.005, "", strike, 1005},
      {"strike", kQuote, 0.001, "", strike, 1},
      {"strike", kQuote, kI32Max / 1000.0, "", strike, kI32Max},
      {"strike", kQuote, kI32Min / 1000.0, "", strike, kI32Min},
      {"strike", kQuote, (kI32Max + 1) / 1000.0,
       "a row's strike 2147483.648 is no number of thousandths"},
      {"strike", kQuote, (kI32Min - 1) / 1000.0,
       "a row's strike -2147483.649 is no number of thousandths"},
      {"strike", kQuote, 1.0051, "a row's strike 1.0051 is no number of thousandths"},
      {"strike", kQuote, std::nan(""), "a row's strike nan is no number of thousandths"},
      {"strike", kQuote, INFINITY, "a row's strike inf is no number of thousandths"},
      {"strike", kAssigned, 1e300, "a row's strike 1e+300 is no number of thousandths"},
      // A subscription's answer: 0 to 3.
      {"result", kReq, std::int64_t{0}, "", result, 0},
      {"result", kReq, std::int64_t{3}, "", result, 3},
      {"result", kReq, std::int64_t{-1}, "a row's result -1 is none the feed sends"},
      {"result", kReq, std::int64_t{4}, "a row's result 4 is none the feed sends"},
      {"result", kReq, std::int64_t{257}, "a row's result 257 is none the feed sends"},
      {"result", kReq, std::monostate{}, "a row has no result"},
      // A disconnect's reason: a row of the reasons' table (10 and 11 are none), within 16 bits.
      {"reason", kDisconnected, std::int64_t{-1}, "", reason, -1},
      {"reason", kDisconnected, std::int64_t{0}, "", reason, 0},
      {"reason", kDisconnected, std::int64_t{18}, "", reason, 18},
      {"reason", kDisconnected, std::int64_t{-2}, "a row's reason -2 is none the feed sends"},
      {"reason", kDisconnected, std::int64_t{10}, "a row's reason 10 is none the feed sends"},
      {"reason", kDisconnected, std::int64_t{19}, "a row's reason 19 is none the feed sends"},
      {"reason", kDisconnected, std::int64_t{65536 + 4},
       "a row's reason 65540 is none the feed sends"},
      {"reason", kDisconnected, std::monostate{}, "a row has no reason"},
      {"reason", kReconnecting, std::int64_t{11}, "a row's reason 11 is none the feed sends"},
      {"reason", kReconnecting, std::int64_t{15}, "", reason, 15},
      {"reason", kExhausted, std::int64_t{kI32Max},
       "a row's reason 2147483647 is none the feed sends"},
      // A reconnect's attempt: 32 bits.
      {"attempt", kReconnecting, std::int64_t{0}, "", attempt, 0},
      {"attempt", kReconnecting, std::int64_t{4294967295}, "", attempt, 4294967295.0},
      {"attempt", kReconnecting, std::int64_t{4294967296},
       "a row's attempt 4294967296 is none the feed sends"},
      {"attempt", kExhausted, std::int64_t{-1}, "a row's attempt -1 is none the feed sends"},
      {"attempt", kExhausted, std::monostate{}, "a row has no attempt"},
      // A frame's code: 8 bits.
      {"code", kUnknownFrame, std::int64_t{0}, "", code, 0},
      {"code", kUnknownFrame, std::int64_t{255}, "", code, 255},
      {"code", kUnknownFrame, std::int64_t{256}, "a row's code 256 is none the feed sends"},
      {"code", kUnknownFrame, std::int64_t{-1}, "a row's code -1 is none the feed sends"},
      // A payload's bytes, two lower-case hexadecimal digits each.
      {"payload", kPing, std::string(""), "", payload_size, 0},
      {"payload", kPing, std::string("00ff"), "", payload_size, 2},
      {"payload", kPing, std::string("0g"), "a row's payload is no bytes in hexadecimal"},
      {"payload", kPing, std::string("abc"), "a row's payload is no bytes in hexadecimal"},
      {"payload", kUnknownFrame, std::string("AB"), "a row's payload is no bytes in hexadecimal"},
      {"payload", kUnknownFrame, std::monostate{}, "a row has no payload"},
  };
  const std::vector<RecordedEvent> events = every_coded_event();
  const auto schema = recording_schema();
  for (const Case& c : cases) {
    const std::string label = std::string(c.column) + " of row " + std::to_string(c.row) +
                              (c.fault.empty() ? " (read)" : ": " + std::string(c.fault));
    const std::vector<std::uint8_t> message = forged_message(events, c.column, c.row, c.cell);
    std::size_t used = 0;
    const arrow::ipc::Read r = arrow::ipc::read_message(message, schema.get(), used);
    const auto* batch = std::get_if<arrow::ipc::BatchRead>(&r);
    ASSERT_NE(batch, nullptr) << label;
    const auto checked = check_recorded_rows(*batch);
    if (!c.fault.empty()) {
      ASSERT_FALSE(checked) << label;
      const auto* decode = checked.error().get<Error::Decode>();
      ASSERT_NE(decode, nullptr) << label;
      EXPECT_EQ(decode->message, c.fault) << label;
      continue;
    }
    ASSERT_TRUE(checked) << label << ": " << checked.error().display();
    auto back = events_of_batch(*batch);
    ASSERT_TRUE(back) << label;
    ASSERT_EQ(back->size(), events.size()) << label;
    EXPECT_EQ(c.read((*back)[static_cast<std::size_t>(c.row)].event), c.want) << label;
  }
}

// Every column of every row: a cell the writer left empty given a value, or one it filled made
// empty, is damage told by the column's name (a data event's contract, its time of day and date,
// a quote's bid, a session event's texts and codes alike), never a value of 0 handed on.
TEST(RecordedRows, ACellTheWriterFillsMissingOrOneItLeavesEmptyHeldIsDamage) {
  const std::vector<RecordedEvent> events = every_coded_event();
  const auto schema = recording_schema();
  auto written = recording_batch(events);
  ASSERT_TRUE(written);
  const std::vector<std::uint8_t> message = arrow::ipc::batch_message(*schema, written->array());
  std::size_t used = 0;
  const arrow::ipc::Read r = arrow::ipc::read_message(message, schema.get(), used);
  const auto& as_written = std::get<arrow::ipc::BatchRead>(r);
  ASSERT_TRUE(check_recorded_rows(as_written));
  std::size_t filled = 0, empty = 0;
  for (std::size_t k = 0; k < schema->fields.size(); ++k) {
    const arrow::Field& field = schema->fields[k];
    for (std::int64_t row = 0; row < as_written.rows; ++row) {
      Cell cell;
      if (as_written.columns[k].is_null(row)) {
        ++empty;
        switch (field.type) {
          case arrow::DataType::UInt64:
            cell = std::uint64_t{1};
            break;
          case arrow::DataType::Float64:
            cell = 1.0;
            break;
          case arrow::DataType::Utf8:
            cell = std::string("C");
            break;
          default:
            cell = std::int64_t{1};
        }
      } else {
        ++filled;
      }
      const std::string label = field.name + " of row " + std::to_string(row);
      const std::vector<std::uint8_t> forged = forged_message(events, field.name, row, cell);
      const arrow::ipc::Read fr = arrow::ipc::read_message(forged, schema.get(), used);
      const auto* batch = std::get_if<arrow::ipc::BatchRead>(&fr);
      ASSERT_NE(batch, nullptr) << label;
      const auto checked = check_recorded_rows(*batch);
      ASSERT_FALSE(checked) << label;
      const auto* decode = checked.error().get<Error::Decode>();
      ASSERT_NE(decode, nullptr) << label;
      const std::string_view named = field.name == "event_type" || field.name == "received_at_ns"
                                         ? "event type or time"
                                         : std::string_view(field.name);
      EXPECT_NE(decode->message.find(named), std::string::npos) << label << ": " << decode->message;
    }
  }
  // Both kinds of change were made, in every column.
  EXPECT_EQ(filled + empty, schema->fields.size() * events.size());
  EXPECT_GT(empty, 0u);
  EXPECT_GT(filled, 0u);
}

}  // namespace
}  // namespace velqor::strelq
