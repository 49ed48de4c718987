#include "core/dravoq/decode/wire.hpp"

#include <array>

namespace velqor::decode {

std::string_view cell_kind_name(CellKind k) {
  static constexpr std::array<std::string_view, 6> names = {"Unset", "Text",      "Number",
                                                            "Price", "Timestamp", "Null"};
  return names[static_cast<std::size_t>(k)];
}

}  // namespace velqor::decode
