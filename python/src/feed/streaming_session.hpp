// `StreamingSession`, the context manager of `streaming(callback)` on a Client or a
// StreamingClient: entering starts streaming with the callback, leaving stops it and waits up
// to 5 s for the callback in flight (warning when it is still running); every other attribute
// is looked up on the streaming object.
#pragma once

#include "binding/types.hpp"

namespace velqor::py {

enum class SessionOwner : unsigned char { Client = 0, StreamingClient = 1 };

TypeCell& streaming_session_type();
PyResult<Ref> create_streaming_session(Ref target, SessionOwner owner, Ref callback);

}  // namespace velqor::py
