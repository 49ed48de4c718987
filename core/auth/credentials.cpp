/*
 * Builds credentials in either form, trimming each input and lower-casing e-mails before they are
 * stored, and reads the e-mail back. The factories do not test for an empty password or key; that
 * is left to their callers.
 */
#include "core/auth/credentials.hpp"

#include "core/util/text.hpp"

namespace velqor::auth {

Credentials Credentials::email_password(std::string_view email, std::string_view password) {
  return Credentials(
      EmailPassword{text::lower_unicode(text::trim(email)), SecretString(text::trim(password))});
}

Credentials Credentials::api_key(std::string_view key) {
  return Credentials(ApiKey{std::nullopt, SecretString(text::trim(key))});
}

Credentials Credentials::api_key_with_email(std::string_view email, std::string_view key) {
  std::string e = text::lower_unicode(text::trim(email));
  std::optional<std::string> opt;
  if (!e.empty()) opt = std::move(e);
  return Credentials(ApiKey{std::move(opt), SecretString(text::trim(key))});
}

// The view points into this object and must not outlive it.
std::optional<std::string_view> Credentials::email() const {
  if (auto* ep = std::get_if<EmailPassword>(&v_)) return ep->email;
  const auto& ak = std::get<ApiKey>(v_);
  if (ak.email) return *ak.email;
  return std::nullopt;
}

}  // namespace velqor::auth
