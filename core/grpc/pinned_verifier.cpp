#include "core/grpc/pinned_verifier.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/config/keys.hpp"
#include "core/config/streaming_lists.hpp"
#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form
#include "core/util/tls_threads.hpp"

namespace velqor::grpc {
namespace {

constexpr std::uint16_t kSchemes[] = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                      0x0804, 0x0601, 0x0501, 0x0401};
constexpr const char* kSigalgs =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

// The name of the connection: the SNI name, else the IP address the check was given.
std::string server_name_of(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string s = ip;
    OPENSSL_free(ip);
    return s;
  }
  return {};
}

thread_local std::string t_last_rejection;

// An IP address's family and bytes, from its text form; nothing for any other name.
std::optional<std::pair<int, std::array<unsigned char, 16>>> ip_value(std::string_view name) {
  const std::string text(name);
  std::array<unsigned char, 16> bytes{};
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes.data()) == 1) return std::pair{family, bytes};
  }
  return std::nullopt;
}

// A listed name names the server the connection went to: the same DNS name, or the same IP
// address however either is written (the TLS library gives an address back in a form of its
// own: "::1" returns as "0:0:0:0:0:0:0:1").
bool same_server(std::string_view listed, std::string_view name) {
  if (listed == name) return true;
  const auto a = ip_value(listed);
  return a && a == ip_value(name);
}

int verify_callback(X509_STORE_CTX* store, void* arg) {
  const auto* self = static_cast<const PinnedVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!leaf || !ssl) return 0;
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return 0;
  const auto ok =
      self->verify_server_cert({der, static_cast<std::size_t>(len)}, server_name_of(ssl));
  OPENSSL_free(der);
  if (ok) return 1;
  t_last_rejection = ok.error().text;
  X509_STORE_CTX_set_error(store,
                           ok.error().kind == PinnedVerifier::Rejection::Kind::NotValidForName
                               ? X509_V_ERR_HOSTNAME_MISMATCH
                               : X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create(
    std::span<const std::string_view> hosts) {
  // The setting's default is the one place the built-in digest is written down.
  return create_with_pin(hosts, config::parse_spki_pin(config::kBuiltInSpkiPin).value());
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create(std::vector<std::string> hosts,
                                                             std::vector<Pin> pins) {
  return std::shared_ptr<const PinnedVerifier>(
      new PinnedVerifier(std::move(hosts), std::move(pins)));
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create_with_pin(
    std::span<const std::string_view> hosts, const Pin& pin) {
  return create(std::vector<std::string>(hosts.begin(), hosts.end()), {pin});
}

std::optional<PinnedVerifier::Pin> PinnedVerifier::spki_sha256(
    std::span<const std::uint8_t> cert_der) {
  const TlsCall fenced;
  const unsigned char* p = cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!x) return std::nullopt;
  unsigned char* spki = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (len <= 0) return std::nullopt;
  Pin digest;
  SHA256(spki, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(spki);
  return digest;
}

std::expected<void, PinnedVerifier::Rejection> PinnedVerifier::verify_server_cert(
    std::span<const std::uint8_t> leaf_der, std::string_view server_name) const {
  using K = Rejection::Kind;
  // The host as the caller wrote it: an address reads back from the TLS library in its own form
  // (::1 as 0:0:0:0:0:0:0:1).
  std::optional<std::string_view> listed;
  for (const std::string_view h : hosts_) {
    if (same_server(h, server_name)) {
      listed = h;
      break;
    }
  }
  if (!listed) {
    return std::unexpected(
        Rejection{K::NotValidForName, "invalid peer certificate: NotValidForName"});
  }
  const auto digest = spki_sha256(leaf_der);
  if (!digest)
    return std::unexpected(Rejection{K::BadEncoding, "invalid peer certificate: BadEncoding"});
  // Constant time: every byte of every pin is compared, with no early exit at a difference or
  // at a match.
  std::uint8_t matched = 0;
  for (const Pin& pin : pins_) {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < pin.size(); ++i)
      acc |= static_cast<std::uint8_t>((*digest)[i] ^ pin[i]);
    matched |= static_cast<std::uint8_t>(acc == 0);
  }
  if (matched == 0) {
    return std::unexpected(Rejection{
        K::PinMismatch,
        fmt::format(
            "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
            "Quorvin pin for host {}",
            *listed)});
  }
  return {};
}

std::string PinnedVerifier::take_last_rejection() { return std::exchange(t_last_rejection, {}); }

std::span<const std::uint16_t> PinnedVerifier::supported_schemes() { return kSchemes; }

void PinnedVerifier::install(ssl_ctx_st* ctx) const {
  const TlsCall fenced;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, const_cast<PinnedVerifier*>(this));
  SSL_CTX_set1_sigalgs_list(ctx, kSigalgs);
}

void PinnedVerifier::set_server_name(ssl_st* ssl, std::string_view name) {
  const TlsCall fenced;
  const std::string n(name);
  if (ip_value(n)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), n.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, n.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), n.c_str(), n.size());
  }
}

}  // namespace velqor::grpc
