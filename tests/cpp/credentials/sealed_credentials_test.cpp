/*
 * Seals credentials to a recipient's public key, opens the box with a key pair, and checks both
 * what comes back and what is turned away. Each test generates its own key pairs, so no state
 * passes from one to the next. Refusals are told apart by the displayed text of a Config error:
 * one wording for a box that names another key, another for a box that names this key but does not
 * open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/sealed_credentials.hpp"

namespace velqor::auth {
namespace {

SealKeyPair pair() {
  auto p = SealKeyPair::generate();
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Plain byte search over the whole box. An empty text matches at the first byte, so the answer for
// one says nothing and the callers test for empty strings first.
bool holds(const std::vector<std::uint8_t>& box, std::string_view text) {
  return std::search(box.begin(), box.end(), text.begin(), text.end()) != box.end();
}

std::string message_of(const Result<Credentials>& r) {
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<Error::Config>());
  return r ? std::string() : r.error().display();
}

TEST(SealedCredentials, EachFormOpensAsItWasSealedAndNoSecretIsInTheBox) {
  const SealKeyPair key = pair();
  const struct {
    Credentials creds;
    std::string_view secret;
    // nullopt means the opened credentials must report no email at all, which is a different
    // answer from an empty email.
    std::optional<std::string_view> email;
    bool api_key;
  } cases[] = {
      {Credentials::email_password("login@example.org", "pw-2c81d4aa"), "pw-2c81d4aa",
       "login@example.org", false},
      {Credentials::api_key("explicit-key-90ab7e"), "explicit-key-90ab7e", std::nullopt, true},
      {Credentials::api_key_with_email("who@example.org", "key-77"), "key-77",
       "who@example.org", true},
      {Credentials::email_password("", ""), "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret));
    const auto box = seal_credentials(c.creds, key.public_key());
    ASSERT_TRUE(box.has_value());
    if (!c.secret.empty()) {
      EXPECT_FALSE(holds(*box, c.secret));
    }
    if (c.email && !c.email->empty()) {
      EXPECT_FALSE(holds(*box, *c.email));
    }
    // A fresh sender key each time: the same credentials never seal to the same bytes.
    EXPECT_NE(*box, *seal_credentials(c.creds, key.public_key()));
    const auto opened = open_sealed_credentials(key, *box);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->email(), c.email);
    if (c.api_key) {
      // std::get throws when the box opened as the other form, so a mixed-up form fails the test
      // before any secret is compared.
      const auto& ak = std::get<Credentials::ApiKey>(opened->value());
      EXPECT_EQ(ak.api_key.expose(), c.secret);
    } else {
      const auto& ep = std::get<Credentials::EmailPassword>(opened->value());
      EXPECT_EQ(ep.password.expose(), c.secret);
    }
  }
}

TEST(SealedCredentials, EveryChangedByteOrCutIsRefused) {
  const SealKeyPair key = pair();
  const auto box = *seal_credentials(Credentials::api_key("explicit-key-90ab7e"),
                                     key.public_key());
  for (std::size_t i = 0; i < box.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy for each position, so exactly one bit differs from the good box every time.
    auto changed = box;
    changed[i] ^= 0x01;
    const auto message = message_of(open_sealed_credentials(key, changed));
    // Bytes 1 to 32 name the recipient's key: a change there reads as a box for another key.
    EXPECT_NE(message.find(i >= 1 && i <= 32 ? "another process's key" : "refused"),
              std::string::npos)
        << message;
  }
  // Cuts keep the leading bytes as they were, so the box never names a different key. Even the
  // one-byte cut, which ends before the key name starts, must therefore read as refused and not as
  // a box for another process.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65}, box.size() - 1}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> cut(box.begin(), box.begin() + static_cast<long>(n));
    EXPECT_NE(message_of(open_sealed_credentials(key, cut)).find("refused"), std::string::npos);
  }
}

TEST(SealedCredentials, OnlyTheRecipientsKeyOpensTheBox) {
  const SealKeyPair recipient = pair();
  const SealKeyPair other = pair();
  // With two equal keys the checks below would prove nothing.
  ASSERT_NE(recipient.public_key(), other.public_key());
  const auto box = *seal_credentials(Credentials::api_key("k-1"), recipient.public_key());
  EXPECT_NE(message_of(open_sealed_credentials(other, box)).find("another process's key"),
            std::string::npos);
  // A box rewritten to name the other key still opens with neither: the key is bound into it.
  auto renamed = box;
  // Byte 0 stays and the key name after it is replaced. The box now passes as one for the other
  // key, so the expected text changes from another process's key to refused: the failure has to
  // come from the opening itself.
  std::copy(other.public_key().begin(), other.public_key().end(), renamed.begin() + 1);
  EXPECT_NE(message_of(open_sealed_credentials(other, renamed)).find("refused"),
            std::string::npos);
}

TEST(SealedCredentials, ARecipientKeyThatIsNoKeyIsRefusedWhenSealing) {
  const auto creds = Credentials::api_key("k-1");
  // 31 and 33 bytes miss the key length by one on either side. The third candidate has the right
  // length, so a length check alone would not pass this test.
  for (const std::vector<std::uint8_t>& key :
       {std::vector<std::uint8_t>(31, 7), std::vector<std::uint8_t>(33, 7),
        std::vector<std::uint8_t>(32, 0)}) {
    SCOPED_TRACE(key.size());
    const auto box = seal_credentials(creds, key);
    ASSERT_FALSE(box.has_value());
    EXPECT_TRUE(box.error().is<Error::Config>());
    EXPECT_NE(box.error().display().find("cannot seal credentials"), std::string::npos);
  }
}

}  // namespace
}  // namespace velqor::auth
