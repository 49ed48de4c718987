// The Kaevel login as a coroutine on the process runtime. Includes asio: include only from .cpp
// files.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/auth/credentials.hpp"
#include "core/auth/kaevel.hpp"
#include "core/error/error.hpp"

namespace velqor::auth::kaevel {

// Logs in: at most three attempts, retrying connection failures and time-outs after a wait.
// Yields the AuthResponse, an Auth error, or the configuration error of check_login_url. The
// HTTP exchange runs on the runtime's connect pool; cancelling the awaiting coroutine unwinds it
// at once with operation_aborted and tells the transfer to abort.
// Takes its inputs by value: the coroutine starts when awaited, possibly after the caller's
// temporaries are gone.
asio::awaitable<Result<AuthResponse>> authenticate(std::string auth_url, std::string console_key,
                                                   Credentials credentials, bool staging,
                                                   LoginOptions options = {});

}  // namespace velqor::auth::kaevel
