// The CREDENTIALS payload of both socket logins: its two forms, the bounds and their texts.
#include <gtest/gtest.h>

#include <string>

#include "core/auth/credentials_payload.hpp"

namespace velqor::auth {
namespace {

std::string hex(const SecretString& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : s.bytes()) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string detail(const Result<SecretString>& r) {
  if (r) return "ok";
  const auto& c = std::get<Error::Config>(r.error().variant());
  EXPECT_EQ(c.message.rfind("auth.credentials: ", 0), 0u);
  return std::get<ConfigErrorKind::InvalidValue>(c.kind.v).message;
}

TEST(CredentialsPayload, BothForms) {
  EXPECT_EQ(build_identifier(), "velqor/0.5.0");
  auto a = credentials_payload(Credentials::email_password("a@b.cd", "pw"));
  ASSERT_TRUE(a);
  EXPECT_EQ(hex(*a),
            "000006"
            "6140622e6364"
            "7077");
  // Without an e-mail the API-key form still carries an empty user field.
  auto k = credentials_payload(Credentials::api_key("KEY"));
  ASSERT_TRUE(k);
  EXPECT_EQ(hex(*k),
            "030c"
            "76656c716f722f302e352e30"
            "02"
            "0000"
            "4b4559");
  auto ke = credentials_payload(Credentials::api_key_with_email("a@b.cd", "KEY"));
  ASSERT_TRUE(ke);
  EXPECT_EQ(hex(*ke),
            "030c76656c716f722f302e352e30020006"
            "6140622e6364"
            "4b4559");
  // An empty password is allowed.
  EXPECT_EQ(email_password_payload("abcde", "")->size(), 8u);
}

TEST(CredentialsPayload, BoundsAndTheirOrder) {
  const std::string u127(127, 'u'), u128(128, 'u'), u200(200, 'u');
  struct Case {
    Result<SecretString> got;
    std::string expect;
  } cases[] = {
      {email_password_payload(u127, std::string(125, 'p')), "ok"},
      {email_password_payload(u127, std::string(126, 'p')),
       "credentials payload is 256 bytes, exceeding the STRELQ 255-byte frame limit (username 127 "
       "bytes + password 126 bytes + 3-byte header); shorten the email or password"},
      {email_password_payload(u128, "p"),
       "username is 128 bytes; the STRELQ credentials length field is a single byte and can only "
       "represent 0..=127 bytes; shorten the email"},
      // Form A checks the total first.
      {email_password_payload(u200, std::string(100, 'p')),
       "credentials payload is 303 bytes, exceeding the STRELQ 255-byte frame limit (username 200 "
       "bytes + password 100 bytes + 3-byte header); shorten the email or password"},
      {credentials_payload(Credentials::api_key(std::string(238, 'k'))), "ok"},
      {credentials_payload(Credentials::api_key(std::string(239, 'k'))),
       "API-key credentials payload is 256 bytes, exceeding the STRELQ 255-byte frame limit (build "
       "id 12 bytes + user 0 bytes + key 239 bytes + 5-byte header); shorten the API key"},
      // Form B checks the user field first.
      {credentials_payload(Credentials::api_key_with_email(u128 + "@x.io", "k")),
       "user field is 133 bytes; the STRELQ credentials length field can only represent 0..=127 "
       "bytes; shorten the email"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(c.got), c.expect);
  // Lengths count UTF-8 bytes: 64 two-byte characters are 128 bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_NE(detail(email_password_payload(wide, "p")).find("username is 128 bytes"),
            std::string::npos);
}

}  // namespace
}  // namespace velqor::auth
