#include "core/grpc/pinned_verifier.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace velqor::grpc {
namespace {

// The digest of the service's server key.
constexpr PinnedVerifier::Pin kServicePin = {
    0x5c, 0x1e, 0x8a, 0x3f, 0x27, 0x90, 0xd4, 0x6b, 0x0e, 0xa1, 0x73, 0xc2, 0x48, 0xf9, 0x15, 0x6d,
    0xb0, 0x34, 0x7e, 0x92, 0x1a, 0xcf, 0x58, 0x06, 0xe3, 0x6a, 0x9d, 0x21, 0x84, 0x4b, 0xf7, 0x3c};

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
  X509_STORE_CTX_set_error(store,
                           ok.error().kind == PinnedVerifier::Rejection::Kind::NotValidForName
                               ? X509_V_ERR_HOSTNAME_MISMATCH
                               : X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create(
    std::span<const std::string_view> hosts) {
  return create_with_pin(hosts, kServicePin);
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create_with_pin(
    std::span<const std::string_view> hosts, const Pin& pin) {
  return std::shared_ptr<const PinnedVerifier>(new PinnedVerifier(hosts, pin));
}

std::optional<PinnedVerifier::Pin> PinnedVerifier::spki_sha256(
    std::span<const std::uint8_t> cert_der) {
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
  bool listed = false;
  for (const std::string_view h : hosts_) {
    if (h == server_name) {
      listed = true;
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
  // Constant time: no early exit at the first difference.
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < pin_.size(); ++i)
    acc |= static_cast<std::uint8_t>((*digest)[i] ^ pin_[i]);
  if (acc != 0) {
    return std::unexpected(Rejection{
        K::PinMismatch,
        fmt::format(
            "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected "
            "Quorvin pin for host {}",
            server_name)});
  }
  return {};
}

std::span<const std::uint16_t> PinnedVerifier::supported_schemes() { return kSchemes; }

void PinnedVerifier::install(ssl_ctx_st* ctx) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, const_cast<PinnedVerifier*>(this));
  SSL_CTX_set1_sigalgs_list(ctx, kSigalgs);
}

void PinnedVerifier::set_server_name(ssl_st* ssl, std::string_view name) {
  const std::string n(name);
  unsigned char buf[16];
  const bool ip =
      inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), n.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, n.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), n.c_str(), n.size());
  }
}

}  // namespace velqor::grpc
