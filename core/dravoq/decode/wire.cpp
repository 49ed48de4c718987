/*
 * Names cell kinds from a fixed table, passing "Unknown" as the fallback.
 */
#include "core/dravoq/decode/wire.hpp"

#include <array>

#include "core/util/name_table.hpp"

namespace velqor::decode {

std::string_view cell_kind_name(CellKind k) {
  // Must follow CellKind's declaration order: Price is 3, so its name stands fourth.
  static constexpr std::array<std::string_view, 6> names = {"Unset", "Text",      "Number",
                                                            "Price", "Timestamp", "Null"};
  return table_name(names, k, "Unknown");
}

}  // namespace velqor::decode
