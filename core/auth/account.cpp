#include "core/auth/account.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/util/fenced_tls.hpp"  // the digest goes through its fenced form
#include "core/util/secret.hpp"
#include "core/util/text.hpp"

namespace velqor::auth {
namespace {

// The identity, after a label that keeps an e-mail and a key of the same text apart; built in
// place, so no copy of a key is left unwiped.
SecretString identity_of(const AuthResponse& login, const Credentials& credentials) {
  const auto labelled = [](std::string_view label, std::string_view text) {
    std::string s;
    s.reserve(label.size() + text.size());
    s.append(label);
    s.append(text);
    return SecretString(std::move(s));
  };
  if (login.user && login.user->email && !text::trim(*login.user->email).empty()) {
    return labelled("email:", text::lower_unicode(text::trim(*login.user->email)));
  }
  if (auto email = credentials.email()) return labelled("email:", *email);
  return labelled("key:", std::get<Credentials::ApiKey>(credentials.value()).api_key.expose());
}

}  // namespace

std::string account_name(const AuthResponse& login, const Credentials& credentials) {
  const SecretString identity = identity_of(login, credentials);
  const auto bytes = identity.bytes();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return text::lower_hex(std::span(digest).first<16>());
}

}  // namespace velqor::auth
