// The error of a streaming start: one of ten kinds with a text, and its conversions to and from
// the core Error. A dispatcher failure survives the round trip through its text prefix.
#pragma once

#include <cstdint>
#include <string>

#include "core/error/error.hpp"

namespace velqor::strelq {

struct StrelqError {
  enum class Kind : std::uint8_t {
    ConnectionRefused = 0,
    Timeout = 1,
    Protocol = 2,
    Disconnected = 3,
    TooManyRequests = 4,
    Auth = 5,
    Config = 6,
    Dispatcher = 7,
    ReentrantDrain = 8,
    Io = 9,
  };
  Kind kind;
  std::string message;
};

StrelqError from_core_error(const Error& e);
Error into_core_error(StrelqError e);

}  // namespace velqor::strelq
