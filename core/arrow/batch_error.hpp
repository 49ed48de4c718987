// Why a record batch could not be made. The Python layer raises it as a built-in exception
// (not one of the module's own): RuntimeError with the message, or MemoryError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velqor::arrow {

struct BatchError {
  enum class Kind : std::uint8_t {
    Invalid,      // RuntimeError(message)
    OutOfMemory,  // MemoryError; the message is empty
  };
  Kind kind;
  std::string message;

  static BatchError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  // Makes no allocation, so it can be returned after std::bad_alloc.
  static BatchError out_of_memory() noexcept { return {Kind::OutOfMemory, {}}; }
};

template <class T>
using BatchResult = std::expected<T, BatchError>;

}  // namespace velqor::arrow
