// The CREDENTIALS message that opens both socket logins (the real-time feed and the flat-file
// session). Its bytes carry the password or the API key in clear, so the payload lives in a
// buffer that is zeroed, capacity included, before its memory is released.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/auth/credentials.hpp"
#include "core/error/error.hpp"
#include "core/util/secret.hpp"

namespace velqor::auth {

// The feed's frame carries at most this many payload bytes; both logins keep to it.
inline constexpr std::size_t kMaxCredentialsPayload = 255;
// The server reads the user length as one byte of 0 to 127.
inline constexpr std::size_t kMaxCredentialsUser = 127;

// "velqor/<version>", sent in the API-key form.
std::string_view build_identifier();

// The payload for either form of the credentials, or a Config error on "auth.credentials" that
// says what to shorten.
Result<SecretString> credentials_payload(const Credentials& creds);
// The e-mail and password form: 0x00, the user length (16-bit big-endian), user, password.
Result<SecretString> email_password_payload(std::string_view user, std::string_view password);

}  // namespace velqor::auth
