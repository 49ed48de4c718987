// Synthetic tables of any tick kind for the DRAVOQ fake, and the rows they must decode into.
// Every field's wire column carries a cell its filler accepts, with a value made from the row's
// id and the field's place, so that a row read from the wrong row or a field read from the
// wrong column shows; the contract columns carry the row's contract.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dravoq/decode/tick_rows.hpp"

namespace velqor::testing {

// The right is held as a character but checked as its code: 'C' must decode to the integer 67.
struct SyntheticContract {
  std::int32_t expiration = 20240119;
  std::int32_t strike = 100;  // whole dollars
  char right = 'C';
};

// The id must not be negative, as it also picks an index into the status texts. Give the rows of
// one table different ids, or a row read from the wrong place goes unnoticed.
struct SyntheticRow {
  std::int64_t id;
  SyntheticContract contract = {};
};

namespace detail {

inline bool is_contract_column(const decode::FieldSpec& f) {
  return f.column == "expiration" || f.column == "strike" || f.column == "right";
}

// The exact-name contract columns are left out of responses that carry no contract.
inline bool sent(const decode::FieldSpec& f, bool with_contract) {
  // The table builder and the row check both ask this, so they agree on which fields are absent.
  return with_contract || f.need != decode::Need::Exact;
}

// The index counts from 0, so id 2 and index 3 give 204. Numbers of different rows stay distinct
// while a row type has at most 100 fields, and the id must be small enough for the number to fit
// the 32-bit fields.
inline std::int64_t field_number(std::int64_t id, std::size_t index) {
  return id * 100 + static_cast<std::int64_t>(index) + 1;
}
inline std::int32_t field_date(std::int64_t id) {
  // The remainder keeps the day between 1 and 28: id 27 gives 20240128, and id 28 starts again at
  // 20240101.
  return static_cast<std::int32_t>(20240101 + id % 28);
}

inline nlohmann::json cell(const decode::FieldSpec& f, std::size_t index, const SyntheticRow& r) {
  if (is_contract_column(f)) {
    if (f.column == "expiration") return r.contract.expiration;
    // The second number of a price cell sets its scale: row_matches expects a strike sent with 10
    // to read as the same whole number, and a price sent with 8 as hundredths, so 204 comes back
    // as 2.04.
    if (f.column == "strike") return {{"price", {r.contract.strike, 10}}};
    return std::string(1, r.contract.right);
  }
  const std::int64_t n = field_number(r.id, index);
  switch (f.type) {
    case decode::FieldType::F64:
      return {{"price", {n, 8}}};
    case decode::FieldType::Date:
      return field_date(r.id);
    case decode::FieldType::Text:
      return "R" + std::to_string(r.id);
    case decode::FieldType::Status:
      // The texts must stand in the order of the CalendarStatus values, because row_matches
      // compares the decoded value with the same remainder. Ids that differ by 4 share a status.
      return decode::kCalendarStatusTexts[static_cast<std::size_t>(r.id % 4)];
    // The integer types, optional ones included, take the bare number.
    default:
      return n;
  }
}

// Reads the row's memory at the field's byte offset with no check of the type, so T must be the
// type the row really has there; row_matches picks it from the field's type. The reference lasts
// as long as the row.
template <class T>
const T& member(const void* row, const decode::FieldSpec& f) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(row) + f.offset);
}

}  // namespace detail

// Headers and cells pass the same filter in the same field order, which keeps each cell under its
// own header.
template <class R>
nlohmann::json synthetic_table(const std::vector<SyntheticRow>& rows, bool with_contract) {
  using nlohmann::json;
  json headers = json::array();
  for (const auto& f : decode::RowTraits<R>::fields)
    if (detail::sent(f, with_contract)) headers.push_back(std::string(f.wire));
  json all = json::array();
  for (const SyntheticRow& r : rows) {
    json row = json::array();
    std::size_t i = 0;
    for (const auto& f : decode::RowTraits<R>::fields) {
      if (detail::sent(f, with_contract)) row.push_back(detail::cell(f, i, r));
      // Fields left out are counted too. A field's number thus depends on its place in the full
      // list, and row_matches, counting the same way, expects the same value with or without the
      // contract columns.
      ++i;
    }
    all.push_back(std::move(row));
  }
  return {{"headers", headers}, {"rows", all}};
}

// Whether a decoded row holds, field by field, what the synthetic row sent; contract columns
// that were not sent read as zero.
template <class R>
::testing::AssertionResult row_matches(const R& row, const SyntheticRow& s, bool with_contract) {
  std::size_t i = 0;
  for (const auto& f : decode::RowTraits<R>::fields) {
    const std::size_t index = i++;
    const bool absent = !detail::sent(f, with_contract);
    const std::int64_t n = detail::field_number(s.id, index);
    bool ok = true;
    std::string got;
    switch (f.type) {
      case decode::FieldType::I32: {
        const auto v = detail::member<std::int32_t>(&row, f);
        ok = v == n;
        got = std::to_string(v);
        break;
      }
      case decode::FieldType::OptI32: {
        const auto v = detail::member<decode::OptI32>(&row, f);
        ok = v == decode::OptI32::of(static_cast<std::int32_t>(n));
        got = v.present ? std::to_string(v.value) : "absent";
        break;
      }
      case decode::FieldType::I64: {
        const auto v = detail::member<std::int64_t>(&row, f);
        ok = v == n;
        got = std::to_string(v);
        break;
      }
      case decode::FieldType::F64: {
        const auto v = detail::member<double>(&row, f);
        // The comparison below is exact, so the decoder must arrive at the very double that this
        // division gives.
        const double want = f.column == "strike"
                                ? (absent ? 0.0 : static_cast<double>(s.contract.strike))
                                : static_cast<double>(n) / 100.0;
        ok = v == want;
        got = std::to_string(v);
        break;
      }
      case decode::FieldType::Date: {
        const auto v = detail::member<std::int32_t>(&row, f);
        // A date column other than the expiration holds the date made from the id, whether or not
        // the contract is sent.
        const std::int32_t want = f.column == "expiration" ? (absent ? 0 : s.contract.expiration)
                                                           : detail::field_date(s.id);
        ok = v == want;
        got = std::to_string(v);
        break;
      }
      case decode::FieldType::Right: {
        const auto v = detail::member<std::int32_t>(&row, f);
        ok = v == (absent ? 0 : s.contract.right);
        got = std::to_string(v);
        break;
      }
      case decode::FieldType::Text: {
        const auto& v = detail::member<std::string>(&row, f);
        ok = v == "R" + std::to_string(s.id);
        got = v;
        break;
      }
      case decode::FieldType::Status: {
        const auto v = detail::member<decode::CalendarStatus>(&row, f);
        ok = static_cast<std::int64_t>(v) == s.id % 4;
        got = std::to_string(static_cast<int>(v));
        break;
      }
    }
    // The first field that differs ends the check, so the message names that one alone.
    if (!ok) {
      return ::testing::AssertionFailure()
             << "row " << s.id << ": field " << f.name << " reads " << got;
    }
  }
  return ::testing::AssertionSuccess();
}

// The decoded rows, in order, against the synthetic rows that were sent.
template <class Rows>
::testing::AssertionResult rows_match(const Rows& rows, const std::vector<SyntheticRow>& want,
                                      bool with_contract) {
  // The sizes must agree before the loop, which indexes the decoded rows by the count of those
  // sent.
  if (rows.size() != want.size()) {
    return ::testing::AssertionFailure() << rows.size() << " rows, " << want.size() << " sent";
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto r = row_matches(rows[i], want[i], with_contract);
    if (!r) return r << " (at position " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

namespace detail {
// Turns a kind known at run time into a row type known at compile time: the fold compares the kind
// with each index of AnyRows and builds the table for the one that matches. The kinds' numeric
// values must therefore follow the order of the variant's alternatives. A kind beyond them leaves
// the result a null JSON value.
template <std::size_t... I>
nlohmann::json table_for_kind(decode::TickKind k, const std::vector<SyntheticRow>& rows,
                              bool with_contract, std::index_sequence<I...>) {
  nlohmann::json out;
  ((static_cast<std::size_t>(k) == I
        ? (out =
               synthetic_table<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>(
                   rows, with_contract),
           0)
        : 0),
   ...);
  return out;
}
}  // namespace detail

inline nlohmann::json synthetic_table(decode::TickKind kind, const std::vector<SyntheticRow>& rows,
                                      bool with_contract = true) {
  return detail::table_for_kind(kind, rows, with_contract,
                                std::make_index_sequence<std::variant_size_v<decode::AnyRows>>{});
}

// Rows with the ids 1..n and the default contract.
inline std::vector<SyntheticRow> synthetic_rows(std::size_t n) {
  // With n of 0 the list is empty, and a table made from it has its headers and an empty array of
  // rows.
  std::vector<SyntheticRow> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back({static_cast<std::int64_t>(i)});
  return out;
}

// Contract columns are included here, through the default argument of the overload it calls.
inline nlohmann::json synthetic_table(decode::TickKind kind, std::size_t rows) {
  return synthetic_table(kind, synthetic_rows(rows));
}

}  // namespace velqor::testing
