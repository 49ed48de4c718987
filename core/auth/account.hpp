// The name of the account a login belongs to: what lets the processes of a cluster count one
// account's requests in flight together, whichever credentials each was given. DESIGN.md, "Dask".
#pragma once

#include <string>

#include "core/auth/credentials.hpp"
#include "core/auth/kaevel.hpp"

namespace velqor::auth {

// 32 lower-case hexadecimal digits of a SHA-256 digest of what identifies the account: the
// e-mail of the login reply's user, else the credentials' own e-mail, else the API key. Only a
// digest is ever shown, so the name gives away neither an e-mail nor a key.
std::string account_name(const AuthResponse& login, const Credentials& credentials);

}  // namespace velqor::auth
