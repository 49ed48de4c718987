// The TLS client configurations of the connector. Both offer TLS 1.2 and 1.3 only and no client
// certificate. The gRPC channels' one: the public web roots compiled into the program (the
// operating system's store is never consulted), ALPN "h2" alone, shared by every channel of a
// client. The pinned one (the feed and the flat files): the server key pin check alone, no ALPN.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

struct ssl_ctx_st;

namespace velqor::grpc {

class PinnedVerifier;

class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // The OpenSSL context; connections take their own reference on it.
  ssl_ctx_st* native() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config_with(std::string_view);
  friend Result<std::shared_ptr<const TlsConfig>> build_pinned_tls_config(
      std::shared_ptr<const PinnedVerifier>);
  TlsConfig(ssl_ctx_st* ctx, std::shared_ptr<const PinnedVerifier> verifier)
      : ctx_(ctx), verifier_(std::move(verifier)) {}
  ssl_ctx_st* ctx_;
  std::shared_ptr<const PinnedVerifier> verifier_;  // the context calls into it
};

// Builds a new configuration; fails with the Tls error ("TLS error: ...") when OpenSSL refuses.
Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config();

// Test-only: the same with one extra trust anchor (PEM) added after the built-in roots.
Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config_with(
    std::string_view extra_anchor_pem);

// A configuration whose only certificate check is the verifier's pin check; fails with the Tls
// error when OpenSSL refuses it.
Result<std::shared_ptr<const TlsConfig>> build_pinned_tls_config(
    std::shared_ptr<const PinnedVerifier> verifier);

// Empties the calling thread's OpenSSL error queue: its entries joined by "; ", or an empty text
// when there were none.
std::string take_openssl_errors();

// The built-in roots as one PEM text (generated at build time).
std::string_view builtin_web_roots_pem();

}  // namespace velqor::grpc
