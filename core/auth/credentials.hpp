// What the logins send to prove who the user is: an e-mail and password, or an API key with an
// optional e-mail. Secrets are wiped when released and never printed.
#pragma once

#include <filesystem>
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
    std::string email;      // trimmed, lower-cased
    SecretString password;  // trimmed
  };
  struct ApiKey {
    std::optional<std::string> email;  // trimmed, lower-cased; absent when empty
    SecretString api_key;              // trimmed
  };

  static Credentials email_password(std::string_view email, std::string_view password);
  static Credentials api_key(std::string_view key);
  static Credentials api_key_with_email(std::string_view email, std::string_view key);

  // Loaders (credential_loaders.cpp). File and .env texts are wiped once parsed.
  // Line 1 the e-mail, line 2 the password; later lines are ignored.
  static Result<Credentials> from_file(const std::filesystem::path& path);
  static Result<Credentials> parse_two_lines(std::string_view text);
  // QUORVIN_API_KEY when set and non-empty, else from_file(path).
  static Result<Credentials> from_env_or_file(const std::filesystem::path& path);
  // QUORVIN_API_KEY only, with no fallback.
  static Result<Credentials> from_env();
  // QUORVIN_API_KEY, else QUORVIN_EMAIL with QUORVIN_PASSWORD, from a .env file.
  static Result<Credentials> from_dotenv(const std::filesystem::path& path);

  const std::variant<EmailPassword, ApiKey>& value() const { return v_; }
  // The e-mail when the credentials carry one.
  std::optional<std::string_view> email() const;

 private:
  explicit Credentials(std::variant<EmailPassword, ApiKey> v) : v_(std::move(v)) {}
  std::variant<EmailPassword, ApiKey> v_;
};

}  // namespace velqor::auth
