// The log target of every flat-file event; the Python layer routes it to the logger "flatfiles".
#pragma once

#include <string_view>

namespace velqor::flatfiles {
inline constexpr std::string_view kLogTarget = "flatfiles";
}
