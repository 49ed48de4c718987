#include "core/auth/sealed_credentials.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velqor::auth {
namespace {

// What a box holds: the form (0 e-mail and password, 1 API key, 2 API key with e-mail), the
// e-mail's length (32-bit big-endian), the e-mail, then the password or key to the end.
enum Form : std::uint8_t { kEmailPassword = 0, kApiKey = 1, kApiKeyWithEmail = 2 };

void put_u32(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
}

SecretString contents_of(const Credentials& creds) {
  std::string out;
  const auto add = [&out](Form form, std::string_view email, std::string_view secret) {
    out.reserve(5 + email.size() + secret.size());
    out.push_back(static_cast<char>(form));
    put_u32(out, email.size());
    out.append(email);
    out.append(secret);
  };
  if (const auto* ep = std::get_if<Credentials::EmailPassword>(&creds.value())) {
    add(kEmailPassword, ep->email, ep->password.expose());
  } else {
    const auto& ak = std::get<Credentials::ApiKey>(creds.value());
    add(ak.email ? kApiKeyWithEmail : kApiKey, ak.email ? *ak.email : "", ak.api_key.expose());
  }
  return SecretString(std::move(out));
}

Error refusal(std::string_view why) { return Error::invalid_value("credentials", why); }

}  // namespace

Result<std::vector<std::uint8_t>> seal_credentials(const Credentials& creds,
                                                   std::span<const std::uint8_t> recipient) {
  const SecretString contents = contents_of(creds);
  auto box = seal_for(recipient, contents.bytes());
  if (!box) {
    return std::unexpected(refusal(
        recipient.size() == kSealKeySize
            ? std::string("cannot seal credentials: the recipient key is not a usable X25519 "
                          "public key")
            : fmt::format("cannot seal credentials for a recipient key of {} bytes (want an "
                          "X25519 public key of {})",
                          recipient.size(), kSealKeySize)));
  }
  return std::move(*box);
}

Result<Credentials> open_sealed_credentials(const SealKeyPair& key,
                                            std::span<const std::uint8_t> box) {
  auto contents = key.open(box);
  if (!contents) {
    switch (contents.error()) {
      case SealFailure::OtherKey:
        return std::unexpected(refusal(
            "these sealed credentials were sealed for another process's key (a worker "
            "restarted since they were sealed); seal them again for this process"));
      case SealFailure::Unavailable:
        return std::unexpected(refusal("the TLS library could not open sealed credentials"));
      case SealFailure::Malformed:
      case SealFailure::Refused:
        break;
    }
    return std::unexpected(refusal(
        "sealed credentials refused: they were changed after sealing or are not sealed "
        "credentials"));
  }
  const std::string_view text = contents->expose();
  std::size_t email_len = 0;
  if (text.size() >= 5) {
    for (std::size_t i = 1; i < 5; ++i) {
      email_len = (email_len << 8) | static_cast<unsigned char>(text[i]);
    }
  }
  if (text.size() < 5 || email_len > text.size() - 5 || static_cast<std::uint8_t>(text[0]) > 2) {
    return std::unexpected(refusal("sealed credentials refused: their contents have no known form"));
  }
  const std::string_view email = text.substr(5, email_len);
  const std::string_view secret = text.substr(5 + email_len);
  switch (static_cast<Form>(text[0])) {
    case kEmailPassword:
      return Credentials::email_password(email, secret);
    case kApiKeyWithEmail:
      return Credentials::api_key_with_email(email, secret);
    case kApiKey:
      break;
  }
  return Credentials::api_key(secret);
}

}  // namespace velqor::auth
