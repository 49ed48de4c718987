// The refusal of a call on a client whose runtime no longer runs (shut down, or the parent's
// before fork()): its connections would wait for threads that are gone.
#pragma once

#include "core/error/error.hpp"

namespace velqor::client::detail {

Error stale_client();

}  // namespace velqor::client::detail
