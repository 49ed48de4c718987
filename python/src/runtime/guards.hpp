// The two checks at the entrance of many methods. The delivery-handler guard refuses a blocking
// call on a thread that is running a user handler of the library (a chunk handler of a stream),
// since the library needs that very thread to finish the handler: the call would deadlock. The
// closed-client check (client.hpp) refuses a call on a closed Client.
#pragma once

#include <cstdint>
#include <string_view>

#include "binding/fault.hpp"

namespace velqor::py {

inline constexpr std::string_view kHandlerDeadlockMessage =
    "a synchronous market-data call was made from inside a Python streaming delivery handler, "
    "which would deadlock; issue the request from a background thread instead (a second client "
    "on the delivery thread is rejected the same way)";

// Marks the calling thread as running a user handler for its lifetime (nested scopes stack).
// Opened by the code that calls a chunk handler, around that call only.
class StreamHandlerScope {
 public:
  StreamHandlerScope() noexcept;
  ~StreamHandlerScope();
  StreamHandlerScope(const StreamHandlerScope&) = delete;
  StreamHandlerScope& operator=(const StreamHandlerScope&) = delete;
};

// How many user handlers the library runs on this thread right now.
std::uint32_t stream_handler_depth() noexcept;

// The delivery-handler guard: QuorvinError with the deadlock message when the thread is inside
// a user handler.
PyStatus refuse_inside_handler();

}  // namespace velqor::py
