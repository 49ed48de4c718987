/*
 * Encodes credentials as the bytes of the CREDENTIALS message. credentials_payload picks the
 * builder by the form held; each builder checks both size limits before it copies a secret, then
 * fills a buffer reserved once and moves it into a SecretString. The last field, password or key,
 * has no length of its own: it runs to the end of the payload.
 */
#include "core/auth/credentials_payload.hpp"

#include <fmt/format.h>

#include <string>

#include "core/util/overloaded.hpp"

namespace velqor::auth {
namespace {

constexpr std::string_view kField = "auth.credentials";
constexpr std::string_view kBuildIdentifier = "velqor/" VELQOR_VERSION;
static_assert(kBuildIdentifier.size() <= 255, "the identifier length is one byte");

// High byte first: 16 becomes 0x00 0x10. Both callers have limited the user to 127 bytes by then,
// so the first byte is 0 here.
void append_u16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Reserved to the exact size first, so no reallocation leaves a copy of the secret behind.
std::string exact_buffer(std::size_t total) {
  // The reservation holds only while no more than `total` bytes are appended, so each builder's
  // sum must match its appends.
  std::string out;
  out.reserve(total);
  return out;
}

Result<SecretString> api_key_payload(std::string_view user, std::string_view key) {
  if (user.size() > kMaxCredentialsUser) {
    return std::unexpected(Error::invalid_value(
        kField, fmt::format("user field is {} bytes; the STRELQ credentials length field can "
                            "only represent 0..=127 bytes; shorten the email",
                            user.size())));
  }
  // The 5 bytes are the two fixed bytes, the identifier's length byte and the two-byte user
  // length. With an identifier of 12 bytes, a user of 16 and a key of 32, the total is 65.
  const std::size_t total = 5 + kBuildIdentifier.size() + user.size() + key.size();
  if (total > kMaxCredentialsPayload) {
    return std::unexpected(Error::invalid_value(
        kField,
        fmt::format("API-key credentials payload is {} bytes, exceeding the STRELQ {}-byte frame "
                    "limit (build id {} bytes + user {} bytes + key {} bytes + 5-byte header); "
                    "shorten the API key",
                    total, kMaxCredentialsPayload, kBuildIdentifier.size(), user.size(),
                    key.size())));
  }
  std::string out = exact_buffer(total);
  out.push_back('\x03');
  out.push_back(static_cast<char>(kBuildIdentifier.size()));
  out.append(kBuildIdentifier);
  out.push_back('\x02');
  append_u16(out, user.size());
  out.append(user);
  out.append(key);
  return SecretString(std::move(out));
}

}  // namespace

std::string_view build_identifier() { return kBuildIdentifier; }

Result<SecretString> email_password_payload(std::string_view user, std::string_view password) {
  // The 3 bytes are the form byte and the two-byte user length. A user of the full 127 bytes
  // leaves 255 - 3 - 127 = 125 for the password.
  const std::size_t total = 3 + user.size() + password.size();
  if (total > kMaxCredentialsPayload) {
    return std::unexpected(Error::invalid_value(
        kField,
        fmt::format("credentials payload is {} bytes, exceeding the STRELQ {}-byte frame limit "
                    "(username {} bytes + password {} bytes + 3-byte header); shorten the email "
                    "or password",
                    total, kMaxCredentialsPayload, user.size(), password.size())));
  }
  // Reached only when the whole fits, so this refuses users of 128 to 252 bytes; longer ones were
  // told above as too large a payload.
  if (user.size() > kMaxCredentialsUser) {
    return std::unexpected(Error::invalid_value(
        kField, fmt::format("username is {} bytes; the STRELQ credentials length field is a "
                            "single byte and can only represent 0..=127 bytes; shorten the email",
                            user.size())));
  }
  std::string out = exact_buffer(total);
  out.push_back('\x00');
  append_u16(out, user.size());
  out.append(user);
  out.append(password);
  return SecretString(std::move(out));
}

Result<SecretString> credentials_payload(const Credentials& creds) {
  return std::visit(overloaded{
                        [](const Credentials::EmailPassword& c) {
                          return email_password_payload(c.email, c.password.expose());
                        },
                        [](const Credentials::ApiKey& c) {
                          // An absent e-mail is sent as a user of length 0, not left out.
                          return api_key_payload(c.email ? std::string_view(*c.email) : "",
                                                 c.api_key.expose());
                        },
                    },
                    creds.value());
}

}  // namespace velqor::auth
