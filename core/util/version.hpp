// The library's version, written once: the project version of the top-level CMakeLists.txt,
// which the build passes in as VELQOR_VERSION. The wheel's metadata reads the same line.
#pragma once

#include <string_view>

#ifndef VELQOR_VERSION
#error "VELQOR_VERSION is defined by the build from the project version"
#endif

namespace velqor {

inline constexpr std::string_view kVersion = VELQOR_VERSION;

}  // namespace velqor
