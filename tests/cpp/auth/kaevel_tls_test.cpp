// The login over HTTPS: whom it trusts (the store it finds, SSL_CERT_FILE and SSL_CERT_DIR in
// place of the layouts' file and folders), also for an HTTPS proxy it goes through, how it
// refuses a server the store does not vouch for, at once, and a setting that cannot serve before
// anything is sent.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/auth/ca_store.hpp"
#include "core/auth/kaevel_login.hpp"
#include "tests/cpp/support/async_runner.hpp"
#include "tests/cpp/support/auth_error.hpp"
#include "tests/cpp/support/cert_dir.hpp"
#include "tests/cpp/support/fake_server.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/scoped_env.hpp"

namespace velqor::auth::kaevel {
namespace {

using namespace std::chrono_literals;
using testing::AsyncRunner;
using testing::CertDir;
using testing::expect_auth_error;
using testing::FakeServer;
using testing::LogCapture;
using testing::ScopedEnv;

constexpr const char* kConsoleKey = "c7e24b91-0a5f-4d38-b6e2-91f07d3a5c84";
const LoginOptions kFast{1000ms, 3000ms, 50ms};

// The subject hash by which the TLS library looks a certificate up in a folder.
std::string subject_hash(const std::string& pem) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(pem.c_str(), "r"), &std::fclose);
  EXPECT_NE(f, nullptr) << pem;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
  EXPECT_NE(cert, nullptr) << pem;
  return fmt::format("{:08x}", X509_subject_name_hash(cert.get()));
}

class KaevelTls : public ::testing::Test {
 protected:
  KaevelTls() {
    // A folder of the test root by its hash, as a system keeps its store's folder.
    std::filesystem::create_directory(folder());
    std::filesystem::copy_file(certs.path() + "/ca.pem",
                               folder() + "/" + subject_hash(certs.path() + "/ca.pem") + ".0");
  }
  std::string folder() const { return certs.path() + "/hashed"; }
  std::string url(const FakeServer& server) const {
    return fmt::format("https://127.0.0.1:{}/api/login", server.port());
  }
  // The server the test root vouches for (server.pem), or another with that root's name but a
  // key of its own (impostor.pem).
  FakeServer https(const std::string& leaf) const {
    return FakeServer("testing.kaevel_fake", {"--cert", certs.path() + "/" + leaf + ".pem",
                                              "--key", certs.path() + "/" + leaf + ".key"});
  }
  // SSL_CERT_FILE and SSL_CERT_DIR as given, each unset where none is.
  void set_store(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
    for (const auto& [name, value] :
         {std::pair{"SSL_CERT_FILE", file}, std::pair{"SSL_CERT_DIR", dir}}) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
  }
  Result<AuthResponse> login(const std::string& u) {
    return rt.run(authenticate(u, kConsoleKey, Credentials::api_key("key-123"), false, kFast));
  }

  // The system's store, as a refusal names it, and its folder as it follows SSL_CERT_FILE.
  static std::string system_store() {
    const auto store = find_ca_store({});
    return store ? describe(*store) : store.error();
  }
  static std::string system_folder() {
    const auto store = find_ca_store({});
    return store && store->dirs ? " and the system's folder " + *store->dirs : "";
  }

  ScopedEnv env{"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy",
                "ALL_PROXY", "no_proxy", "NO_PROXY"};
  CertDir certs{"kaevel-tls-"};
  AsyncRunner rt;
};

TEST_F(KaevelTls, TrustsWhatTheStoreOrTheEnvironmentVouchesFor) {
  FakeServer server = https("server");
  const std::string ca = certs.path() + "/ca.pem";
  const std::string missing = certs.path() + "/missing";
  const struct {
    std::string what;
    std::optional<std::string> file, dir;
    bool trusted;
  } cases[] = {
      {"the system's store alone, which lacks the test root", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE with the root", ca, std::nullopt, true},
      {"SSL_CERT_DIR with the root by its hash", std::nullopt, folder(), true},
      {"SSL_CERT_DIR as a list, the root's folder second", std::nullopt, missing + ":" + folder(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_store(c.file, c.dir);
    const auto r = login(url(server));
    if (c.trusted) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // What failed to verify and against what, beside the TLS library's reason.
      expect_auth_error(r, AuthErrorKind::ServerError,
                        "Kaevel API request failed: SSL certificate problem: unable to get local "
                        "issuer certificate (the certificate of CN=localhost, issued by "
                        "CN=velqor test root, checked against " + system_store() + ")");
    }
  }
  EXPECT_EQ(server.command("count"), "3");
}

// Its authority has the name of the test root, which the store holds, but another key: the
// signature fails to check, which the HTTP client tells only as a failed handshake.
TEST_F(KaevelTls, AnImpostorOfAnAuthorityInTheStoreIsRefusedAtOnceAsUntrusted) {
  FakeServer impostor = https("impostor");
  LogCapture logs;
  env.set("SSL_CERT_FILE", certs.path() + "/ca.pem");
  expect_auth_error(
      login(url(impostor)), AuthErrorKind::ServerError,
      fmt::format("Kaevel API request failed: SSL certificate problem: certificate signature "
                  "failure (the certificate of CN=localhost, issued by CN=velqor test root, "
                  "checked against SSL_CERT_FILE={}/ca.pem{})",
                  certs.path(), system_folder()));
  EXPECT_TRUE(logs.with_message("Kaevel auth request failed (transient), retrying").empty());
  EXPECT_EQ(impostor.command("count"), "0");
}

// A chain that fails one step up names the certificate it failed on, not the server's own.
TEST_F(KaevelTls, ARefusedChainNamesTheCertificateItFailedOn) {
  FakeServer chained = https("chained");
  env.set("SSL_CERT_FILE", certs.path() + "/ca.pem");
  expect_auth_error(
      login(url(chained)), AuthErrorKind::ServerError,
      fmt::format("Kaevel API request failed: SSL certificate problem: unable to get local "
                  "issuer certificate (the certificate of CN=velqor test intermediate, issued by "
                  "CN=velqor unknown root, checked against SSL_CERT_FILE={}/ca.pem{})",
                  certs.path(), system_folder()));
}

// The store is given to a proxy reached over HTTPS too: a proxy whose certificate the test root
// signs is trusted where SSL_CERT_FILE names that root, and refused where the store lacks it.
TEST_F(KaevelTls, AnHttpsProxyIsVerifiedAgainstTheSameStore) {
  FakeServer server = https("server");
  FakeServer proxy("testing.connect_proxy", {"--cert", certs.path() + "/server.pem", "--key",
                                             certs.path() + "/server.key"});
  env.set("HTTPS_PROXY", fmt::format("https://127.0.0.1:{}", proxy.port()));
  env.set("SSL_CERT_FILE", certs.path() + "/ca.pem");
  const auto r = login(url(server));
  EXPECT_TRUE(r.has_value()) << r.error().display();
  // Through the proxy, not around it.
  EXPECT_EQ(proxy.command("targets"), fmt::format("[\"127.0.0.1:{}\"]", server.port()));
  EXPECT_EQ(server.command("count"), "1");

  env.set("SSL_CERT_FILE", certs.path() + "/other.pem");  // a store without the test root
  expect_auth_error(login(url(server)), AuthErrorKind::ServerError,
                    fmt::format("Kaevel API request failed: SSL certificate problem: unable to "
                                "get local issuer certificate (the certificate of CN=localhost, "
                                "issued by CN=velqor test root, checked against "
                                "SSL_CERT_FILE={}/other.pem{})",
                                certs.path(), system_folder()));
  EXPECT_EQ(proxy.command("count"), "1");  // no tunnel asked of a proxy it did not trust
  EXPECT_EQ(server.command("count"), "1");
}

// A setting that cannot serve fails the TLS configuration, naming the setting and what it
// holds, before anything is sent; a plain login to a loopback host needs no store at all.
TEST_F(KaevelTls, ASettingThatCannotServeFailsTheTlsConfigBeforeAnythingIsSent) {
  FakeServer server = https("server");
  const std::string garbage = certs.path() + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  const std::string file_mend =
      ": set SSL_CERT_FILE to a file of PEM certificates, or unset it to use the system's store";
  const struct {
    std::string what;
    std::optional<std::string> file, dir;
    std::string error_start, error_end;  // the TLS library's own reason may lie between
  } cases[] = {
      {"a file that is not there", certs.path() + "/missing", std::nullopt,
       "SSL_CERT_FILE names " + certs.path() + "/missing, which does not exist" + file_mend, ""},
      {"a folder", certs.path(), std::nullopt,
       "SSL_CERT_FILE names " + certs.path() + ", which is a folder", file_mend},
      {"/dev/null", "/dev/null", std::nullopt,
       "SSL_CERT_FILE names /dev/null, which is a character device", file_mend},
      {"a file of no certificate", garbage, std::nullopt,
       "SSL_CERT_FILE names " + garbage + ", which holds no certificate the TLS library can "
       "read (", ")" + file_mend},
      {"a key", certs.path() + "/server.key", std::nullopt,
       "SSL_CERT_FILE names " + certs.path() + "/server.key, which holds no certificate the TLS "
       "library can read (", ")" + file_mend},
      {"a file as the folders", std::nullopt, certs.path() + "/ca.pem",
       "SSL_CERT_DIR names " + certs.path() + "/ca.pem, which is a file, not a folder",
       "or unset it to use the system's store"},
      {"a folder without certificates by hash", std::nullopt, certs.path(),
       "SSL_CERT_DIR names " + certs.path() + ", where no certificate is kept by its hash name",
       "or unset it to use the system's store"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_store(c.file, c.dir);
    const auto r = login(url(server));
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get<Error::Auth>();
    ASSERT_NE(e, nullptr) << r.error().display();
    EXPECT_EQ(e->kind, AuthErrorKind::NetworkError) << e->message;
    const std::string start = "failed to build TLS config: " + c.error_start;
    EXPECT_EQ(e->message.substr(0, start.size()), start) << e->message;
    EXPECT_TRUE(e->message.ends_with(c.error_end)) << e->message;
  }
  EXPECT_TRUE(logs.with_message("Kaevel auth request failed (transient), retrying").empty());
  EXPECT_EQ(server.command("connections"), "0");

  // A plain login to a loopback host needs no store.
  env.set("SSL_CERT_FILE", "/dev/null");
  FakeServer plain("testing.kaevel_fake");
  const auto r2 = login(fmt::format("http://127.0.0.1:{}/api/login", plain.port()));
  EXPECT_TRUE(r2.has_value()) << r2.error().display();
}

}  // namespace
}  // namespace velqor::auth::kaevel
