#include "core/grpc/tls_config.hpp"

#include "core/grpc/pinned_verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form
#include "core/util/tls_threads.hpp"

namespace velqor::grpc {
namespace {

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Adds every certificate of a PEM text to the store; returns how many were added.
int add_pem_anchors(X509_STORE* store, std::string_view pem) {
  // The deleter is the form's (core/util/fenced_tls.hpp), not the function's own.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
      &FencedTls<LibraryTlsCalls, &::BIO_free>::call);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the bundle reads as an error
  return added;
}

// A client context offering TLS 1.2 and 1.3 and nothing older.
Result<std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>> client_context() {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
      SSL_CTX_new(TLS_client_method()), &FencedTls<LibraryTlsCalls, &::SSL_CTX_free>::call);
  if (!ctx) return std::unexpected(Error(Error::Tls{openssl_error_text()}));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return std::unexpected(Error(Error::Tls{openssl_error_text()}));
  }
  return ctx;
}

}  // namespace

std::string take_openssl_errors() {
  const TlsCall fenced;  // an error's text is looked up under the TLS library's own lock
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

TlsConfig::~TlsConfig() {
  const TlsCall fenced;
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config() {
  return build_grpc_tls_config_with({});
}

Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config_with(
    std::string_view extra_anchor_pem) {
  const TlsCall fenced;
  auto made = client_context();
  if (!made) return std::unexpected(std::move(made.error()));
  auto ctx = std::move(*made);
  // A fresh store: the built-in roots only, never the system's default paths.
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(Error(Error::Tls{openssl_error_text()}));
  SSL_CTX_set_cert_store(ctx.get(), store);
  add_pem_anchors(store, builtin_web_roots_pem());
  if (!extra_anchor_pem.empty()) add_pem_anchors(store, extra_anchor_pem);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn) != 0) {
    return std::unexpected(Error(Error::Tls{openssl_error_text()}));
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx.release(), nullptr));
}

Result<std::shared_ptr<const TlsConfig>> build_pinned_tls_config(
    std::shared_ptr<const PinnedVerifier> verifier) {
  const TlsCall fenced;
  auto ctx = client_context();
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  verifier->install(ctx->get());
  return std::shared_ptr<const TlsConfig>(new TlsConfig(ctx->release(), std::move(verifier)));
}

}  // namespace velqor::grpc
