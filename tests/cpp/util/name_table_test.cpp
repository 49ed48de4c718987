/*
 * Checks that turning a number into a name stays inside its table, both for lookups of several
 * modules and for the shared table_name beneath the namespace. Lookups take different parameter
 * types, so each is wrapped into one callable over a 64-bit integer and they can share a table of
 * cases. Those rows mostly sit in pairs, the last value with a name and the first one past it. A
 * second table then drives table_name directly, with a first value below zero and arguments at the
 * limits of their type.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/config/config.hpp"
#include "core/dravoq/decode/tick_kind.hpp"
#include "core/dravoq/decode/wire.hpp"
#include "core/error/error.hpp"
#include "core/grpc/channel_error.hpp"
#include "core/kovra/types/contract.hpp"
#include "core/strelq/contract.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/subscription.hpp"
#include "core/util/name_table.hpp"
#include "core/util/pbwire.hpp"

namespace velqor {
namespace {

// E is deduced from the function pointer. An overloaded name such as display or config::name gives
// nothing to deduce from, so those rows pick their overload with a static_cast first.
template <class E>
std::function<std::string_view(std::int64_t)> of(std::string_view (*lookup)(E)) {
  // The conversion to E comes before the lookup runs, so a row proves something only about values
  // E can hold. The pointer is captured by value, as the callable outlives this call.
  return [lookup](std::int64_t v) { return lookup(static_cast<E>(v)); };
}

// Every name lookup of the library, at the edges of its table and past them: a value no row is
// for (one a damaged file holds, one cast from any number) gets the table's name for what it
// does not know, never a read past the table.
TEST(NameTable, EveryLookupAnswersForAnyValue) {
  struct Case {
    // Only a label for the failure message; rows for the same lookup repeat it.
    std::string_view lookup;
    std::function<std::string_view(std::int64_t)> name;
    std::int64_t value;
    std::string_view want;
  };
  // The fallback's spelling belongs to each lookup: UNKNOWN, Unknown, unknown or UnknownTick. Most
  // edges are written as numbers, so a name added at the end of a table breaks its row:
  // sec_type_name gives RATE for 3 and must give UNKNOWN for 4. The tick_class_name edges come
  // from kTickKindCount and move with it.
  const Case cases[] = {
      {"sec_type_name", of(&types::sec_type_name), INT32_MIN, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), -2, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), -1, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), 0, "STOCK"},
      {"sec_type_name", of(&types::sec_type_name), 3, "RATE"},
      {"sec_type_name", of(&types::sec_type_name), 4, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), 5, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), 134217729, "UNKNOWN"},
      {"sec_type_name", of(&types::sec_type_name), INT32_MAX, "UNKNOWN"},
      {"sec_type_display", of(&strelq::sec_type_display), -2, "Unknown"},
      {"sec_type_display", of(&strelq::sec_type_display), 3, "Rate"},
      {"sec_type_display", of(&strelq::sec_type_display), 4, "Unknown"},
      {"kind_name", of(&strelq::kind_name), 3, "MarketValue"},
      {"kind_name", of(&strelq::kind_name), 4, "Unknown"},
      {"kind_name", of(&strelq::kind_name), 255, "Unknown"},
      {"req_result_name", of(&strelq::req_result_name), 3, "InvalidPerms"},
      {"req_result_name", of(&strelq::req_result_name), 4, "Unknown"},
      {"wire_type_name", of(&pbwire::wire_type_name), 5, "ThirtyTwoBit"},
      {"wire_type_name", of(&pbwire::wire_type_name), 6, "Unknown"},
      {"wire_type_name", of(&pbwire::wire_type_name), 7, "Unknown"},
      {"wire_type_name", of(&pbwire::wire_type_name), UINT_MAX, "Unknown"},
      {"market data environment",
       of(static_cast<std::string_view (*)(config::MarketDataEnvironment)>(&config::name)), 1,
       "STAGE"},
      {"market data environment",
       of(static_cast<std::string_view (*)(config::MarketDataEnvironment)>(&config::name)), 2,
       "UNKNOWN"},
      {"streaming environment",
       of(static_cast<std::string_view (*)(config::StreamingEnvironment)>(&config::name)), 2,
       "DEV"},
      {"streaming environment",
       of(static_cast<std::string_view (*)(config::StreamingEnvironment)>(&config::name)), 3,
       "UNKNOWN"},
      {"transport kind", of(static_cast<std::string_view (*)(TransportErrorKind)>(&display)), 7,
       "invalid_path"},
      {"transport kind", of(static_cast<std::string_view (*)(TransportErrorKind)>(&display)), 8,
       "unknown"},
      {"transport kind's debug name", of(&debug_name), 7, "InvalidPath"},
      {"transport kind's debug name", of(&debug_name), 8, "Unknown"},
      {"auth kind", of(static_cast<std::string_view (*)(AuthErrorKind)>(&display)), 3, "Timeout"},
      {"auth kind", of(static_cast<std::string_view (*)(AuthErrorKind)>(&display)), 4, "Unknown"},
      {"stream kind", of(static_cast<std::string_view (*)(StreamErrorKind)>(&display)), 5,
       "ReentrantDrain"},
      {"stream kind", of(static_cast<std::string_view (*)(StreamErrorKind)>(&display)), 6,
       "Unknown"},
      {"grpc_code_name", of(&grpc_code_name), 16, "Unauthenticated"},
      {"grpc_code_name", of(&grpc_code_name), 17, "Unknown"},
      {"h2_error_code_name", of(&grpc::h2_error_code_name), 13, "HTTP_1_1_REQUIRED"},
      {"h2_error_code_name", of(&grpc::h2_error_code_name), 14, "UNKNOWN"},
      {"cell_kind_name", of(&decode::cell_kind_name), 5, "Null"},
      {"cell_kind_name", of(&decode::cell_kind_name), 6, "Unknown"},
      {"tick_class_name", of(&decode::tick_class_name), 0, decode::kTickClassNames.front()},
      {"tick_class_name", of(&decode::tick_class_name), decode::kTickKindCount - 1,
       decode::kTickClassNames.back()},
      {"tick_class_name", of(&decode::tick_class_name), decode::kTickKindCount, "UnknownTick"},
      {"tick_class_name", of(&decode::tick_class_name), 255, "UnknownTick"},
  };
  // A mismatch does not stop the loop, so one run reports every wrong row.
  for (const Case& c : cases) EXPECT_EQ(c.name(c.value), c.want) << c.lookup << " of " << c.value;
}

// The lookup itself, for tables that start at a value other than 0 and for values of any width.
TEST(NameTable, ARowIsFoundOnlyForTheValuesItsTableHolds) {
  // With -1 as the first value, the row at index i stands for i - 1: index 0 for -1, index 2 for
  // 1. The value 2 would need index 3, one past the end.
  static constexpr std::string_view kNames[] = {"minus one", "zero", "one"};
  struct Case {
    std::int64_t value;
    std::string_view want;
  };
  // INT64_MAX is here because its distance from -1 does not fit a signed 64-bit integer, so a
  // plain subtraction would overflow.
  const Case cases[] = {{INT64_MIN, "other"}, {-2, "other"}, {-1, "minus one"},   {0, "zero"},
                        {1, "one"},           {2, "other"},  {INT64_MAX, "other"}};
  for (const Case& c : cases)
    EXPECT_EQ(table_name(kNames, c.value, "other", -1), c.want) << c.value;
  // An unsigned value past the signed range is no row's.
  EXPECT_EQ(table_name(kNames, UINT64_MAX, "other", -1), "other");
  // Read as signed, UINT64_MAX would be -1 and find "minus one". A small unsigned value must still
  // find its row although the table starts below zero: 1 lies two past -1, at index 2.
  EXPECT_EQ(table_name(kNames, std::uint64_t{1}, "other", -1), "one");
}

}  // namespace
}  // namespace velqor
