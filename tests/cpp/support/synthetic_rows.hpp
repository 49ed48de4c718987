// Synthetic tables of any tick kind for the DRAVOQ fake: every field's wire column with a cell
// its filler accepts, as the fake's JSON table.
#pragma once

#include <nlohmann/json.hpp>

#include <utility>

#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::testing {

template <class R>
nlohmann::json synthetic_table(std::size_t rows) {
  using nlohmann::json;
  json headers = json::array();
  json row = json::array();
  for (const auto& f : decode::RowTraits<R>::fields) {
    headers.push_back(std::string(f.wire));
    switch (f.type) {
      case decode::FieldType::F64:
        row.push_back({{"price", {12345, 8}}});
        break;
      case decode::FieldType::Date:
        row.push_back(20240105);
        break;
      case decode::FieldType::Right:
        row.push_back("C");
        break;
      case decode::FieldType::Text:
        row.push_back("AAPL");
        break;
      case decode::FieldType::Status:
        row.push_back("open");
        break;
      default:
        row.push_back(7);
        break;
    }
  }
  if constexpr (decode::RowTraits<R>::kind == decode::TickKind::CalendarDay) {
    headers = {"date", "type", "open", "close"};
    row = {20240105, "open", "09:30:00", "16:00:00"};
  }
  json all = json::array();
  for (std::size_t i = 0; i < rows; ++i) all.push_back(row);
  return {{"headers", headers}, {"rows", all}};
}

namespace detail {
template <std::size_t... I>
nlohmann::json table_for_kind(decode::TickKind k, std::size_t rows, std::index_sequence<I...>) {
  nlohmann::json out;
  ((static_cast<std::size_t>(k) == I
        ? (out =
               synthetic_table<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>(
                   rows),
           0)
        : 0),
   ...);
  return out;
}
}  // namespace detail

inline nlohmann::json synthetic_table(decode::TickKind kind, std::size_t rows) {
  return detail::table_for_kind(kind, rows,
                                std::make_index_sequence<std::variant_size_v<decode::AnyRows>>{});
}

}  // namespace velqor::testing
