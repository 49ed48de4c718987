// What the logins send to prove who the user is: an e-mail and password, or an API key with an
// optional e-mail. Secrets are wiped when released and never printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.hpp"
#include "core/util/secret.hpp"

namespace velqor::auth {

class Credentials {
 public:
  struct EmailPassword {
    std::string email;  // trimmed, lower-cased
    SecretString password;  // trimmed
  };
  struct ApiKey {
    std::optional<std::string> email;  // trimmed, lower-cased; absent when empty
    SecretString api_key;               // trimmed
  };

  static Credentials email_password(std::string_view email, std::string_view password);
  static Credentials api_key(std::string_view key);
  static Credentials api_key_with_email(std::string_view email, std::string_view key);

  const std::variant<EmailPassword, ApiKey>& value() const { return v_; }
  // The e-mail when the credentials carry one.
  std::optional<std::string_view> email() const;

 private:
  explicit Credentials(std::variant<EmailPassword, ApiKey> v) : v_(std::move(v)) {}
  std::variant<EmailPassword, ApiKey> v_;
};

}  // namespace velqor::auth
