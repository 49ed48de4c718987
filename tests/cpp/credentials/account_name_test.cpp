// The name a login's account is counted by: the same for every credentials of one account, a
// different one for another account, and a digest, never the e-mail or the key themselves.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/auth/account.hpp"

namespace velqor::auth {
namespace {

AuthResponse login(std::optional<std::string> email, bool with_user = true) {
  AuthResponse r;
  r.session_id = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30";
  if (with_user) {
    r.user = AuthUser{};
    r.user->email = std::move(email);
  }
  return r;
}

struct Case {
  std::string_view what;
  AuthResponse login;
  Credentials credentials;
};

TEST(AccountName, OneAccountWhicheverCredentialsLoggedIn) {
  // Every case is the account of trader@example.org, told by the login reply's user or by the
  // credentials' own e-mail.
  const Case cases[] = {
      {"an e-mail and password", login(std::nullopt, false),
       Credentials::email_password("trader@example.org", "pw-1")},
      {"another password of it", login(std::nullopt, false),
       Credentials::email_password(" Trader@Example.ORG ", "pw-2")},
      {"a key the reply names the user of", login("TRADER@example.org"),
       Credentials::api_key("key-aa01")},
      {"another key of it", login(" trader@example.org\t"), Credentials::api_key("key-bb02")},
      {"a key with the e-mail", login(std::nullopt),
       Credentials::api_key_with_email("trader@example.org", "key-cc03")},
      {"the reply's user before a key's e-mail", login("trader@example.org"),
       Credentials::api_key_with_email("alias@example.org", "key-dd04")},
  };
  const std::string first = account_name(cases[0].login, cases[0].credentials);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  for (const Case& c : cases) EXPECT_EQ(account_name(c.login, c.credentials), first) << c.what;
}

TEST(AccountName, OtherAccountsAndKeysWithoutAUserAreApart) {
  const Case cases[] = {
      {"another e-mail", login(std::nullopt, false),
       Credentials::email_password("other@example.org", "pw-1")},
      {"a key whose reply names no user", login(std::nullopt, false),
       Credentials::api_key("key-aa01")},
      {"another such key", login(std::nullopt), Credentials::api_key("key-bb02")},
      {"a key as long as an e-mail's text", login(std::nullopt, false),
       Credentials::api_key("trader@example.org")},
      {"an empty user e-mail", login(""), Credentials::api_key("key-ee05")},
  };
  std::set<std::string> names = {
      account_name(login(std::nullopt, false),
                   Credentials::email_password("trader@example.org", "pw-1"))};
  for (const Case& c : cases) {
    EXPECT_TRUE(names.insert(account_name(c.login, c.credentials)).second) << c.what;
  }
  // The same key without a user is one account, whatever the reply's other fields.
  EXPECT_EQ(account_name(login(std::nullopt, false), Credentials::api_key("key-aa01")),
            account_name(login(std::nullopt, true), Credentials::api_key(" key-aa01 ")));
}

}  // namespace
}  // namespace velqor::auth
