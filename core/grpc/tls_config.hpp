// The one TLS client configuration shared by every channel of a client: TLS 1.2/1.3, the public
// web roots compiled into the program (the operating system's store is never consulted), no
// client certificate, ALPN "h2" alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

struct ssl_ctx_st;

namespace velqor::grpc {

class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // The OpenSSL context; connections take their own reference on it.
  ssl_ctx_st* native() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config_with(std::string_view);
  explicit TlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Builds a new configuration; fails with the Tls error ("TLS error: ...") when OpenSSL refuses.
Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config();

// Test-only: the same with one extra trust anchor (PEM) added after the built-in roots.
Result<std::shared_ptr<const TlsConfig>> build_grpc_tls_config_with(
    std::string_view extra_anchor_pem);

// Empties the calling thread's OpenSSL error queue: its entries joined by "; ", or an empty text
// when there were none.
std::string take_openssl_errors();

// The built-in roots as one PEM text (generated at build time).
std::string_view builtin_web_roots_pem();

}  // namespace velqor::grpc
