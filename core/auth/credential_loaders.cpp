// The loaders of Credentials: the two-line credentials file, the process environment and .env
// files.
#include <fmt/format.h>

#include <cstdlib>

#include "core/auth/credentials.hpp"
#include "core/config/dotenv.hpp"
#include "core/config/env.hpp"
#include "core/util/secret.hpp"
#include "core/util/text.hpp"

namespace velqor::auth {
namespace {

constexpr std::string_view kApiKeyVar = "QUORVIN_API_KEY";
constexpr std::string_view kEmailVar = "QUORVIN_EMAIL";
constexpr std::string_view kPasswordVar = "QUORVIN_PASSWORD";

Error invalid_credentials(std::string message) {
  return Error::auth(AuthErrorKind::InvalidCredentials, std::move(message));
}

// Lines split at line feeds; a carriage return before a line feed belongs to the ending, and a
// final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text and are valid only while it lives. Empty text gives no
  // lines, and "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      // A last line without a line feed is taken whole, a trailing carriage return included.
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Credentials api_key_from(std::string key) {
  Credentials c = Credentials::api_key(key);
  // Wiped only now, because api_key reads the key through a view.
  wipe(key);
  return c;
}

}  // namespace

Result<Credentials> Credentials::parse_two_lines(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() < 2) {
    return std::unexpected(invalid_credentials(fmt::format(
        "creds.txt must contain at least 2 lines (email + password), got {}", lines.size())));
  }
  // Trimmed before the tests, so that a line of nothing but spaces is refused as empty.
  const std::string_view email = text::trim(lines[0]);
  const std::string_view password = text::trim(lines[1]);
  if (email.empty()) return std::unexpected(invalid_credentials("email (line 1) is empty"));
  if (password.empty()) return std::unexpected(invalid_credentials("password (line 2) is empty"));
  return email_password(email, password);
}

Result<Credentials> Credentials::from_file(const std::filesystem::path& path) {
  auto text = config::read_secret_file(path);
  if (!text) {
    config::FileReadError& e = text.error();
    return std::unexpected(Error::config_io(
        fmt::format("failed to read credentials file {}: {}", path.string(), e.cause),
        "credentials file unreadable", e.code, e.cause));
  }
  // `text` lives until the parse has returned, so the views taken of it stay valid throughout.
  return parse_two_lines(**text);
}

Result<Credentials> Credentials::from_env_or_file(const std::filesystem::path& path) {
  // When the variable yields a key the file is not opened, so a missing or unreadable one is no
  // error then.
  if (auto key = config::read_env_var(kApiKeyVar)) return api_key_from(std::move(*key));
  return from_file(path);
}

Result<Credentials> Credentials::from_env() {
  const char* raw = std::getenv(std::string(kApiKeyVar).c_str());
  // The null test has to come first, since the other operand reads the string. A value that is not
  // valid UTF-8 is told as not set.
  if (raw == nullptr || !text::is_valid_utf8(raw)) {
    return std::unexpected(
        Error::invalid_value("api_key_from_env", "QUORVIN_API_KEY is not set in the environment"));
  }
  if (text::trim(raw).empty()) {
    return std::unexpected(
        Error::invalid_value("api_key_from_env", "QUORVIN_API_KEY is set but empty"));
  }
  return api_key(raw);
}

Result<Credentials> Credentials::from_dotenv(const std::filesystem::path& path) {
  auto file = config::DotEnvFile::read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A key wins even when the e-mail and password are defined too.
  if (auto key = file->find(kApiKeyVar)) return api_key(*key);
  auto email = file->find(kEmailVar);
  auto password = file->find(kPasswordVar);
  // One of the two alone is refused with the same text as neither.
  if (email && password) return email_password(*email, *password);
  return std::unexpected(invalid_credentials(
      ".env file must define QUORVIN_API_KEY, or both QUORVIN_EMAIL and QUORVIN_PASSWORD"));
}

}  // namespace velqor::auth
