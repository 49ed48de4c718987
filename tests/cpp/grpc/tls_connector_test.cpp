// Connecting: resolution, addresses in order, TLS against the built-in and a test anchor, the
// pinned server-key check.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/grpc/connector.hpp"
#include "core/grpc/pinned_verifier.hpp"
#include "tests/cpp/grpc/grpc_support.hpp"
#include "tests/cpp/support/cert_dir.hpp"
#include "tests/cpp/support/closed_port.hpp"
#include "tests/cpp/support/fake_server.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor::grpc {
namespace {

using namespace test;
using velqor::testing::FakeServer;

// Tests connection setup from name resolution to a finished TLS handshake, and the verifier that
// accepts a server by its public key. The Tls suite creates one certificate directory and two
// servers that present certificates from it: one whose issuer is the test authority, one that only
// its pinned key can vouch for. Tests go through the normal pool and connector, through a bare TLS
// client with the verifier installed, or straight to the verifier with DER bytes. The last test
// drops a pool after the TLS library has been cleaned up.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> pem_to_der(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so pem has to stay alive
  // until the certificate is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the output buffer itself. The bytes are
  // therefore copied into the vector before OPENSSL_free releases them.
  const int len = i2d_X509(x, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before the servers start, since they are given paths inside it;
    // teardown goes the other way round.
    dir_ = new velqor::testing::CertDir("velqor_grpc_certs_");
    const std::string& d = dir_->path();
    server_ = new FakeServer("testing.grpc_fake", {"--tls", d + "/server.pem", d + "/server.key"});
    other_ = new FakeServer("testing.grpc_fake", {"--tls", d + "/other.pem", d + "/other.key"});
  }
  static void TearDownTestSuite() {
    delete other_;
    delete server_;
    delete dir_;
  }
  static std::string file(const std::string& name) { return read_file(dir_->path() + "/" + name); }

  // With anchor false the test authority is left out, so the chain is checked against the built-in
  // roots only.
  static ChannelSettings tls_settings(std::string host, std::uint16_t port, bool anchor = true) {
    ChannelSettings s = plain_settings(port);
    s.host = std::move(host);
    s.tls = true;
    if (anchor) s.test_trust_anchor_pem = file("ca.pem");
    return s;
  }

  static velqor::testing::CertDir* dir_;
  static FakeServer* server_;
  static FakeServer* other_;
};
velqor::testing::CertDir* Tls::dir_ = nullptr;
FakeServer* Tls::server_ = nullptr;
FakeServer* Tls::other_ = nullptr;

TEST_F(Tls, CallsOverTlsByNameAndByIpLiteral) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto pool = run(connect_pool(tls_settings(host, server_->port()), 2));
    ASSERT_TRUE(pool) << host << ": " << pool.error().display();
    // Using the second channel shows that the pool connected more than its first one. A message of
    // 20,000 bytes is larger than one TLS record, which holds at most 16,384, so each has to be
    // put together from several.
    const Outcome out = call((*pool)->channel(1), R"({"count": 50, "size": 20000})");
    EXPECT_FALSE(out.error) << host;
    EXPECT_EQ(out.messages.size(), 50u) << host;
  }
}

TEST_F(Tls, UntrustedCertificatesFailTheHandshake) {
  // Without the test anchor the built-in public roots do not know the test authority.
  auto untrusted = run(connect_pool(tls_settings("localhost", server_->port(), false), 1));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().display().starts_with(
      "transport error (tls): channel 0: tls handshake to localhost: "))
      << untrusted.error().display();
  // What the chain was checked against, and that the system's settings are not it.
  EXPECT_TRUE(untrusted.error().display().ends_with(
      "unable to get local issuer certificate (checked against the client's built-in web roots, "
      "never the system's store: SSL_CERT_FILE and SSL_CERT_DIR are the login's settings and "
      "change nothing here)"))
      << untrusted.error().display();
  // Expired, self-signed and made out for another name.
  auto other = run(connect_pool(tls_settings("localhost", other_->port()), 1));
  ASSERT_FALSE(other);
  // This certificate has several faults and the one reported first is not fixed here, so only the
  // stage and the host are compared.
  EXPECT_NE(other.error().display().find("tls handshake to localhost: "), std::string::npos);
}

TEST_F(Tls, ConnectorCases) {
  const velqor::testing::ClosedPort closed;
  const velqor::testing::ClosedPort also_closed;
  const std::uint16_t refused = closed.port();
  FakeServer plain("testing.grpc_fake");
  const std::uint16_t open = plain.port();
  auto tls_config = build_grpc_tls_config_with(file("ca.pem"));
  ASSERT_TRUE(tls_config);
  // The ports are captured by copy because the resolver outlives this call. It ignores the name
  // and port it is asked for and returns loopback endpoints, so port 1 in the cases below appears
  // only in error texts while the connection goes to the listed ports.
  auto resolver_of = [](std::vector<std::uint16_t> ports) -> Resolver {
    return [ports](const std::string&, std::uint16_t) {
      std::vector<asio::ip::tcp::endpoint> eps;
      for (auto p : ports) eps.emplace_back(asio::ip::make_address("127.0.0.1"), p);
      return std::expected<std::vector<asio::ip::tcp::endpoint>, IoError>(eps);
    };
  };
  const Resolver unknown = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<asio::ip::tcp::endpoint>, IoError>(
        std::unexpected(IoError{asio::error::host_not_found, "Name or service not known"}));
  };
  struct Case {
    std::string name;
    Connector connector;
    std::string want;  // "" = connected
  };
  // The order of addresses matters: {refused, open} has to move on after the first refusal and
  // connect. An empty list is an error of its own, not a refused connection. The bad server name
  // is paired with an open port, so the failure comes from the name and not from TCP.
  const std::vector<Case> cases = {
      {"refused literal", Connector("127.0.0.1", refused, nullptr),
       fmt::format("tcp connect to 127.0.0.1:{}: Connection refused", refused)},
      {"first address refuses", Connector("svc.test", 1, nullptr, resolver_of({refused, open})),
       ""},
      {"both refuse", Connector("svc.test", 1, nullptr, resolver_of({also_closed.port(), refused})),
       "tcp connect to svc.test:1: Connection refused"},
      {"unknown name", Connector("nowhere.test", 1, nullptr, unknown),
       "tcp connect to nowhere.test:1: Name or service not known"},
      {"no address", Connector("empty.test", 1, nullptr, resolver_of({})),
       "tcp connect to empty.test:1: could not resolve to any address"},
      {"not a server name", Connector("bad name", 1, *tls_config, resolver_of({open})),
       "invalid server name \"bad name\" for TLS"},
      {"no TLS", Connector("localhost", 1, nullptr, resolver_of({open})), ""},
  };
  for (const auto& c : cases) {
    // Settings and connector both carry a host and a port; they are copied from the connector so
    // the two agree.
    ChannelSettings s = plain_settings(c.connector.port());
    s.host = c.connector.host();
    auto ch = run(Channel::connect_with(s, c.connector));
    if (c.want.empty()) {
      EXPECT_TRUE(ch) << c.name << ": " << ch.error().display();
    } else {
      ASSERT_FALSE(ch) << c.name;
      EXPECT_EQ(ch.error().display(), c.want) << c.name;
    }
  }
}

// A TLS client with the pinned verifier installed, as the streaming connections use it.
asio::awaitable<std::string> pinned_handshake(std::uint16_t port, const PinnedVerifier& verifier,
                                              std::string_view server_name) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Has to come before the stream is built, because an SSL object takes over its context's
  // settings when it is created.
  verifier.install(ctx.native_handle());
  // ALPN lists put a length byte before each name, so "h2" is 2, 'h', '2'. The array has no
  // terminator, which makes sizeof the exact length of 3.
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
  asio::ssl::stream<asio::ip::tcp::socket> s(co_await asio::this_coro::executor, ctx);
  // Set before the handshake, since the server name is sent in the client's first message.
  PinnedVerifier::set_server_name(s.native_handle(), server_name);
  // A failed TCP connect throws and fails the test outright. Only handshake errors are turned into
  // text, so a "not ok" result cannot come from an unreachable server.
  co_await s.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                        asio::use_awaitable);
  asio::error_code ec;
  co_await s.async_handshake(asio::ssl::stream_base::client,
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? ec.message() : std::string("ok");
}

TEST_F(Tls, PinnedVerifierAcceptsOnlyThePinnedKeyUnderListedNames) {
  static constexpr std::string_view kHosts[] = {"localhost", "feed.test"};
  const auto other_der = pem_to_der(file("other.pem"));
  const auto server_der = pem_to_der(file("server.pem"));
  const auto other_pin = PinnedVerifier::spki_sha256(other_der).value();
  // Both verifiers list the same hosts and differ only in the pin: right holds the key of
  // other.pem, wrong that of server.pem.
  const auto right = PinnedVerifier::create_with_pin(kHosts, other_pin);
  const auto wrong =
      PinnedVerifier::create_with_pin(kHosts, PinnedVerifier::spki_sha256(server_der).value());

  // Self-signed, expired, made out for another name: accepted for its key.
  EXPECT_EQ(run(pinned_handshake(other_->port(), *right, "localhost")), "ok");
  EXPECT_NE(run(pinned_handshake(other_->port(), *wrong, "localhost")), "ok");
  EXPECT_NE(run(pinned_handshake(other_->port(), *right, "127.0.0.1")), "ok");  // not listed

  using K = PinnedVerifier::Rejection::Kind;
  EXPECT_TRUE(right->verify_server_cert(other_der, "feed.test"));
  // A renewed certificate for the same key pair passes too.
  const auto renewed = pem_to_der(file("renewed.pem"));
  EXPECT_TRUE(
      PinnedVerifier::create_with_pin(kHosts, PinnedVerifier::spki_sha256(server_der).value())
          ->verify_server_cert(renewed, "localhost"));
  // The key is the pinned one, so the name alone causes the refusal: names are compared with their
  // case. An empty host list below likewise matches no name at all.
  EXPECT_EQ(right->verify_server_cert(other_der, "LOCALHOST").error().kind, K::NotValidForName);
  EXPECT_EQ(PinnedVerifier::create_with_pin({}, other_pin)
                ->verify_server_cert(other_der, "localhost")
                .error()
                .kind,
            K::NotValidForName);
  // The outer header is a correct DER sequence of three bytes, but what it holds is no
  // certificate, so the refusal is about encoding and not about the pin.
  EXPECT_EQ(right->verify_server_cert(std::vector<std::uint8_t>{0x30, 0x03, 1, 2, 3}, "localhost")
                .error()
                .kind,
            K::BadEncoding);
  const auto mismatch = wrong->verify_server_cert(other_der, "feed.test");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, K::PinMismatch);
  EXPECT_EQ(
      mismatch.error().text,
      "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected Quorvin "
      "pin for host feed.test");
  // A list of pins: any one passes, whichever place it has in the list; names are owned.
  const auto server_pin = PinnedVerifier::spki_sha256(server_der).value();
  std::vector<std::string> names = {"feed.test"};
  const auto both = PinnedVerifier::create(names, {server_pin, other_pin});
  names.clear();
  EXPECT_TRUE(both->verify_server_cert(other_der, "feed.test"));
  EXPECT_TRUE(both->verify_server_cert(server_der, "feed.test"));
  // An empty pin list accepts nothing, even under a listed name; it does not switch the check off.
  EXPECT_EQ(PinnedVerifier::create({"feed.test"}, {})
                ->verify_server_cert(other_der, "feed.test")
                .error()
                .kind,
            K::PinMismatch);
  EXPECT_EQ(PinnedVerifier::supported_schemes().size(), 9u);
}

TEST_F(Tls, PinnedAddressesMatchByValue) {
  const auto der = pem_to_der(file("other.pem"));
  const auto pin = PinnedVerifier::spki_sha256(der).value();
  struct Case {
    std::string listed, presented;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"::1", "0:0:0:0:0:0:0:1", true},  // the TLS library's own form of a pinned "::1"
      {"0:0:0:0:0:0:0:1", "::1", true},
      {"2001:db8::a", "2001:DB8:0:0:0:0:0:A", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::2", false},
      {"::1", "127.0.0.1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", false},  // another family, another address
      {"localhost", "127.0.0.1", false},         // a name is not its address
      {"localhost", "::1", false},
  };
  for (const Case& c : cases) {
    const std::string_view hosts[] = {c.listed};
    // Certificate and pin are the same in each case, so only the comparison of the two names can
    // change the verdict.
    const auto verdict =
        PinnedVerifier::create_with_pin(hosts, pin)->verify_server_cert(der, c.presented);
    EXPECT_EQ(verdict.has_value(), c.accepted) << c.listed << " / " << c.presented;
  }
  // A wrong key names the host as it was pinned, not as the TLS library reads it back.
  const std::string_view hosts[] = {"::1"};
  PinnedVerifier::Pin wrong = pin;
  // Flipping one bit is enough for a mismatch. The name still matches by value, so the refusal
  // reaches the pin check and its text can be examined.
  wrong[0] ^= 1;
  const auto refused =
      PinnedVerifier::create_with_pin(hosts, wrong)->verify_server_cert(der, "0:0:0:0:0:0:0:1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.ends_with("for host ::1")) << refused.error().text;
}

TEST(TlsConfig, BuiltInRootsAreCompiledIn) {
  const std::string_view roots = builtin_web_roots_pem();
  EXPECT_GT(roots.size(), 100'000u);
  EXPECT_TRUE(roots.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos);
  // Called without an anchor, so the configuration has to build from the compiled-in roots.
  EXPECT_TRUE(build_grpc_tls_config());
}

// Past the program's own clean-up of the TLS library (OPENSSL_cleanup, on another thread), a
// thread of the program's drops the last reference to a TLS channel pool, its configuration and
// its connection: the release's steps are refused there (a library thread would park), what they
// would free is left to the TLS library's clean-up, and the thread goes on. In a forked child,
// since the edge closes for good.
TEST_F(Tls, APoolDroppedOnAThreadOfTheProgramPastTheProgramsCleanUpIsLetGo) {
  const ChannelSettings settings = tls_settings("localhost", server_->port());
  EXPECT_EQ(velqor::testing::in_child([&settings]() -> std::string {
              auto pool = run(connect_pool(settings, 1));
              if (!pool) return "no pool: " + pool.error().display();
              // A complete call first, so the pool dropped later owns a connection that has really
              // carried TLS traffic.
              const Outcome out = call((*pool)->channel(0), R"({"count": 3, "size": 10})");
              if (out.error || out.messages.size() != 3) return "the call over TLS failed";
              // The join makes sure the clean-up has finished before the pool is dropped.
              std::thread([] { OPENSSL_cleanup(); }).join();
              // Shared with the detached thread, which could outlive this function if it got
              // stuck; the promise must then still exist.
              auto dropped = std::make_shared<std::promise<void>>();
              std::future<void> returned = dropped->get_future();
              // The pool is moved in, so this thread holds the reference and the whole release
              // runs on it. The lambda is mutable because reset changes the captured pointer.
              std::thread([dropped, last = std::move(*pool)]() mutable {
                last.reset();
                dropped->set_value();
              }).detach();
              // The thread is detached and waited for with a limit, because joining a parked
              // thread would hang the child instead of returning a message.
              if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                return "the thread that dropped the pool was parked";
              }
              return "";
            }),
            "");
}

}  // namespace
}  // namespace velqor::grpc
