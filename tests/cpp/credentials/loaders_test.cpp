#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/auth/credentials.hpp"
#include "core/config/dotenv.hpp"
#include "tests/cpp/support/scoped_env.hpp"

namespace velqor::auth {
namespace {

using testing::ScopedEnv;
using testing::TempFile;

// What a loader produced, in one comparable text: "email|password", "key|email" or "error".
std::string show(const Result<Credentials>& r) {
  if (!r) return "error: " + r.error().display();
  if (const auto* ep = std::get_if<Credentials::EmailPassword>(&r->value())) {
    return "email=" + ep->email + " password=" + std::string(ep->password.expose());
  }
  const auto& ak = std::get<Credentials::ApiKey>(r->value());
  return "key=" + std::string(ak.api_key.expose()) + (ak.email ? " email=" + *ak.email : "");
}

std::string auth_error(std::string_view message) {
  return "error: Authentication error (InvalidCredentials): " + std::string(message);
}

TEST(CredentialsText, TwoLinesGiveEmailAndPassword) {
  struct Case {
    std::string_view text;
    std::string result;
  };
  const Case cases[] = {
      {"user@example.com\nsecret", "email=user@example.com password=secret"},
      {"  User@Example.COM \n  pass word \t\n", "email=user@example.com password=pass word"},
      {"user@example.com\r\nsecret\r\n", "email=user@example.com password=secret"},
      {"ÉLODIE@EXÄMPLE.Com\nπass", "email=élodie@exämple.com password=πass"},
      {"ΣΟΦΙΑ@MAIL.GR\nx", "email=σοφια@mail.gr password=x"},
      {"a@b.c\nsecret\nthird line ignored\n", "email=a@b.c password=secret"},
      {"\u00a0a@b.c\u2003\n\u3000pw\u00a0", "email=a@b.c password=pw"},
      {"", auth_error("creds.txt must contain at least 2 lines (email + password), got 0")},
      {"user@example.com",
       auth_error("creds.txt must contain at least 2 lines (email + password), got 1")},
      {"user@example.com\n",
       auth_error("creds.txt must contain at least 2 lines (email + password), got 1")},
      {"user@example.com\r\n",
       auth_error("creds.txt must contain at least 2 lines (email + password), got 1")},
      {"\n\n", auth_error("email (line 1) is empty")},
      {"  \n  \n", auth_error("email (line 1) is empty")},
      {"\nsecret", auth_error("email (line 1) is empty")},
      {"user@example.com\n \r\n", auth_error("password (line 2) is empty")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(Credentials::parse_two_lines(c.text)), c.result) << c.text;
}

TEST(CredentialsFile, ReadsTheFileOrReportsWhyNot) {
  TempFile file("  Trader@Example.com\r\n hunter2 \r\n");
  EXPECT_EQ(show(Credentials::from_file(file.path())), "email=trader@example.com password=hunter2");

  TempFile one_line("trader@example.com\n");
  EXPECT_EQ(show(Credentials::from_file(one_line.path())),
            auth_error("creds.txt must contain at least 2 lines (email + password), got 1"));

  const std::string missing = "/nonexistent-velqor-dir/creds.txt";
  auto r = Credentials::from_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "configuration error (config file I/O: failed to read credentials file " + missing +
                ": No such file or directory (os error 2)): credentials file unreadable");
  ASSERT_NE(r.error().get<Error::Config>()->source, nullptr);
  EXPECT_EQ(r.error().get<Error::Config>()->source->display(),
            "No such file or directory (os error 2)");

  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(show(Credentials::from_file(dir)),
            "error: configuration error (config file I/O: failed to read credentials file " + dir +
                ": Is a directory (os error 21)): credentials file unreadable");

  TempFile not_utf8("a@b.c\n\xff\xfe\n");
  auto bad = Credentials::from_file(not_utf8.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().get<Error::Config>()->message, "credentials file unreadable");
}

// Files larger than the read chunk and files whose size the system does not report (as under
// /proc) come back whole.
TEST(SecretFile, ReadsWholeFilesOfAnySize) {
  std::string big;
  for (int i = 0; big.size() < 100'000; ++i) big += "line " + std::to_string(i) + "\n";
  TempFile file(big);
  auto text = config::read_secret_file(file.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(**text, big);

  auto status = config::read_secret_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE((*status)->find("Name:"), std::string::npos);
}

class EnvCredentials : public ::testing::Test {
 protected:
  ScopedEnv env_{"QUORVIN_API_KEY", "QUORVIN_EMAIL", "QUORVIN_PASSWORD"};
};

TEST_F(EnvCredentials, StrictFromEnvNeedsANonEmptyKey) {
  const std::string unset =
      "error: configuration error (api_key_from_env: QUORVIN_API_KEY is not set in the "
      "environment): api_key_from_env: QUORVIN_API_KEY is not set in the environment";
  const std::string empty =
      "error: configuration error (api_key_from_env: QUORVIN_API_KEY is set but empty): "
      "api_key_from_env: QUORVIN_API_KEY is set but empty";
  EXPECT_EQ(show(Credentials::from_env()), unset);
  env_.set("QUORVIN_API_KEY", "");
  EXPECT_EQ(show(Credentials::from_env()), empty);
  env_.set("QUORVIN_API_KEY", " \t\u00a0");
  EXPECT_EQ(show(Credentials::from_env()), empty);
  env_.set("QUORVIN_API_KEY", "k\xff");
  EXPECT_EQ(show(Credentials::from_env()), unset);
  env_.set("QUORVIN_API_KEY", "  key-123 ");
  EXPECT_EQ(show(Credentials::from_env()), "key=key-123");

  // E-mail and password variables are not a fallback of the strict loader.
  env_.unset("QUORVIN_API_KEY");
  env_.set("QUORVIN_EMAIL", "a@b.c");
  env_.set("QUORVIN_PASSWORD", "pw");
  EXPECT_EQ(show(Credentials::from_env()), unset);
}

TEST_F(EnvCredentials, FromEnvOrFileFallsBackToTheFile) {
  TempFile file("a@b.c\npw\n");
  EXPECT_EQ(show(Credentials::from_env_or_file(file.path())), "email=a@b.c password=pw");
  env_.set("QUORVIN_API_KEY", "   ");
  EXPECT_EQ(show(Credentials::from_env_or_file(file.path())), "email=a@b.c password=pw");
  env_.set("QUORVIN_API_KEY", " key-123 ");
  EXPECT_EQ(show(Credentials::from_env_or_file("/nonexistent-velqor-dir/creds.txt")),
            "key=key-123");
  env_.unset("QUORVIN_API_KEY");
  EXPECT_EQ(show(Credentials::from_env_or_file("/nonexistent-velqor-dir/creds.txt")),
            "error: configuration error (config file I/O: failed to read credentials file "
            "/nonexistent-velqor-dir/creds.txt: No such file or directory (os error 2)): "
            "credentials file unreadable");
}

TEST_F(EnvCredentials, FromDotEnvFile) {
  const std::string missing_keys = auth_error(
      ".env file must define QUORVIN_API_KEY, or both QUORVIN_EMAIL and QUORVIN_PASSWORD");
  struct Case {
    std::string_view text;
    std::string result;
  };
  const Case cases[] = {
      {"QUORVIN_API_KEY=key-1\nQUORVIN_EMAIL=a@b.c\nQUORVIN_PASSWORD=pw", "key=key-1"},
      {"export QUORVIN_API_KEY=' key-2 '\r\n", "key=key-2"},
      {"QUORVIN_API_KEY=\nQUORVIN_EMAIL= Ünïcode@B.C \nQUORVIN_PASSWORD=\"p w\"",
       "email=ünïcode@b.c password=p w"},
      {"QUORVIN_API_KEY=''\r\nQUORVIN_EMAIL=a@b.c\r\nQUORVIN_PASSWORD=pw\r\n",
       "email=a@b.c password=pw"},
      {"# QUORVIN_API_KEY=commented\nQUORVIN_EMAIL=a@b.c\nQUORVIN_PASSWORD=pw",
       "email=a@b.c password=pw"},
      {"QUORVIN_EMAIL=a@b.c\nQUORVIN_PASSWORD=old\nQUORVIN_PASSWORD=new",
       "email=a@b.c password=new"},
      {"QUORVIN_EMAIL=a@b.c", missing_keys},
      {"QUORVIN_EMAIL=a@b.c\nQUORVIN_PASSWORD=  ", missing_keys},
      {"", missing_keys},
  };
  env_.set("QUORVIN_API_KEY", "from-env-never-read");
  for (const Case& c : cases) {
    TempFile file(c.text);
    EXPECT_EQ(show(Credentials::from_dotenv(file.path())), c.result) << c.text;
  }
  EXPECT_EQ(show(Credentials::from_dotenv("/nonexistent-velqor-dir/.env")),
            "error: configuration error (config file I/O: failed to read .env file "
            "/nonexistent-velqor-dir/.env: No such file or directory (os error 2)): .env file "
            "unreadable");
}

TEST(CredentialsConstructors, ApiKeyWithBlankEmailHasNoEmail) {
  EXPECT_EQ(show(Credentials::api_key_with_email("  ", " k ")), "key=k");
  EXPECT_EQ(show(Credentials::api_key_with_email(" A@B.C ", "k")), "key=k email=a@b.c");
}

}  // namespace
}  // namespace velqor::auth
