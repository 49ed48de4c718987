// The description of one historical endpoint: everything that differs between endpoints is a
// column of this record, and the request builder, the encoder and the shard planner read it
// instead of having code of their own per endpoint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/decode/tick_rows.hpp"
#include "core/dravoq/endpoints/param.hpp"
#include "core/proto/request.hpp"

namespace velqor::endpoints {

// A text of fixed capacity built at compile time (method names, paths, message names).
struct FixedText {
  std::array<char, 96> buf{};
  std::size_t len = 0;

  constexpr std::string_view view() const { return {buf.data(), len}; }
  constexpr void append(std::string_view s) {
    for (char c : s) buf[len++] = c;
  }
};

// "Get" + "stock_history_eod" + "" -> "GetStockHistoryEod": every word after an underscore
// starts with a capital, the rest of the word is kept as written.
constexpr FixedText camel_case(std::string_view prefix, std::string_view name,
                               std::string_view suffix) {
  FixedText t;
  t.append(prefix);
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      start = true;
      continue;
    }
    t.append(std::string_view(&c, 1));
    if (start && c >= 'a' && c <= 'z') t.buf[t.len - 1] = static_cast<char>(c - 'a' + 'A');
    start = false;
  }
  t.append(suffix);
  return t;
}

inline constexpr std::string_view kServicePath = "/BetaEndpoints.BetaQuorvinDesk/";

constexpr FixedText service_path(std::string_view name) {
  FixedText t;
  t.append(kServicePath);
  t.append(camel_case("Get", name, "").view());
  return t;
}

// What a call yields: typed rows, or the texts of one column (the list endpoints and
// option_list_dates).
enum class Output : std::uint8_t { Ticks, Strings };

// Where the result's column names come from.
enum class ColumnNaming : std::uint8_t {
  TickColumns,      // the tick kind's column set, contract columns appended when allowed
  CalendarAliases,  // date / open_time / close_time / status from the calendar headers
  ContractTable,    // root->symbol, expiration, strike, right
  TextColumn,       // one text column
};

// Which required dates the call checks before anything else runs.
enum class DateCheck : std::uint8_t { None, StartAndEnd, Date };

// How the shard planner treats the endpoint.
enum class ShardRule : std::uint8_t {
  Never,            // not a shardable history endpoint
  History,          // cut by date or time window
  OptionChainOnly,  // like History, but only a whole chain; one contract is never cut
};

// The row of the table as written by hand; EndpointSpec adds what derives from it.
struct EndpointRow {
  std::string_view name;
  std::span<const proto::FieldSpec> layout;
  std::span<const ParamUse> params;  // required in constructor order, then the options
  Output output = Output::Ticks;
  decode::TickKind tick = decode::TickKind::Trade;  // Output::Ticks only
  std::string_view text_column = {};                // Output::Strings only
  DateCheck dates = DateCheck::None;
  ShardRule shard = ShardRule::Never;
  bool streamable = false;     // offers stream / stream_async with a chunk handler
  bool list_endpoint = false;  // one of the seven list calls: no builder, no planner
  // option_list_dates checks its parameters before it is counted and never asks the planner.
  bool normalise_before_count = false;
  // Answers one row per contract and day at a time of day: a chain of it is cut no finer
  // than the fan-out width allows.
  bool at_time = false;
};

struct EndpointSpec {
  std::string_view name;
  std::span<const proto::FieldSpec> layout;
  std::span<const ParamUse> params;
  Output output;
  decode::TickKind tick;
  std::string_view text_column;
  DateCheck dates;
  ShardRule shard;
  bool streamable;
  bool list_endpoint;
  bool normalise_before_count;
  bool consults_planner;        // asks plan_shards (and logs its answer) before running
  bool large_response_warning;  // warns when rows x bytes_per_row exceed the threshold
  std::uint16_t row_bytes;
  ColumnNaming columns;
  bool contract_columns;        // its rows may carry a contract: it asks about one
  bool at_time;
  FixedText method_text;
  FixedText path_text;
  FixedText builder_text;
  FixedText request_text;
  FixedText params_text;

  constexpr std::string_view method() const { return method_text.view(); }
  // "/BetaEndpoints.BetaQuorvinDesk/GetStockHistoryEod"
  constexpr std::string_view path() const { return path_text.view(); }
  constexpr std::string_view builder_name() const { return builder_text.view(); }
  constexpr std::string_view request_message() const { return request_text.view(); }
  constexpr std::string_view params_message() const { return params_text.view(); }

  constexpr const ParamUse* find(Param p) const {
    for (const auto& u : params)
      if (u.param == p) return &u;
    return nullptr;
  }
  constexpr bool has(Param p) const {
    for (const auto& u : params)
      if (u.param == p) return true;
    return false;
  }
  constexpr std::size_t required_count() const {
    std::size_t n = 0;
    for (const auto& u : params) n += u.presence == Presence::Required;
    return n;
  }
};

// The column naming follows the kind's reader: the calendar and the contract lists have
// readers of their own, every other kind the tick table's columns.
constexpr ColumnNaming column_naming(decode::Engine engine) {
  switch (engine) {
    case decode::Engine::Calendar:
      return ColumnNaming::CalendarAliases;
    case decode::Engine::OptionContract:
      return ColumnNaming::ContractTable;
    case decode::Engine::Generic:
      break;
  }
  return ColumnNaming::TickColumns;
}

// Whether a request of this layout names an option contract (its rows may then carry one).
constexpr bool names_contract(std::span<const proto::FieldSpec> layout) {
  for (const proto::FieldSpec& f : layout) {
    if (f.kind == proto::FieldKind::Contract) return true;
  }
  return false;
}

constexpr EndpointSpec complete(const EndpointRow& r) {
  const bool ticks = r.output == Output::Ticks;
  const decode::KindSpec& kind = decode::kind_spec(r.tick);
  return EndpointSpec{
      .name = r.name,
      .layout = r.layout,
      .params = r.params,
      .output = r.output,
      .tick = r.tick,
      .text_column = r.text_column,
      .dates = r.dates,
      .shard = r.shard,
      .streamable = r.streamable,
      .list_endpoint = r.list_endpoint,
      .normalise_before_count = r.normalise_before_count,
      .consults_planner = !r.list_endpoint && !r.normalise_before_count,
      .large_response_warning = ticks,
      .row_bytes = ticks ? kind.estimated_row_bytes : std::uint16_t{0},
      .columns = ticks ? column_naming(kind.engine) : ColumnNaming::TextColumn,
      .contract_columns = ticks && kind.contract_tail && names_contract(r.layout),
      .at_time = r.at_time,
      .method_text = camel_case("Get", r.name, ""),
      .path_text = service_path(r.name),
      .builder_text = camel_case("", r.name, "Builder"),
      .request_text = camel_case("", r.name, "Request"),
      .params_text = camel_case("", r.name, "Params"),
  };
}

}  // namespace velqor::endpoints
