// The server-key pin check of the streaming and flat-file TLS connections: a server is accepted
// only under one of the listed host names and only when the SHA-256 of its leaf certificate's
// SubjectPublicKeyInfo equals one of the pins (a list, so that a key can rotate). No chain,
// validity period or name inside the certificate is checked; the handshake signature still
// proves the key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace velqor::grpc {

class PinnedVerifier {
 public:
  using Pin = std::array<std::uint8_t, 32>;

  struct Rejection {
    enum class Kind : std::uint8_t { NotValidForName, BadEncoding, PinMismatch };
    Kind kind;
    std::string text;
  };

  // The built-in pin under the given names.
  static std::shared_ptr<const PinnedVerifier> create(std::span<const std::string_view> hosts);
  // The given names and pins, copied into the verifier; any one pin passes.
  static std::shared_ptr<const PinnedVerifier> create(std::vector<std::string> hosts,
                                                      std::vector<Pin> pins);
  // One pin (a test's own key).
  static std::shared_ptr<const PinnedVerifier> create_with_pin(
      std::span<const std::string_view> hosts, const Pin& pin);

  // The check of one handshake: the leaf certificate (DER; bytes after it are ignored) and the
  // name the client connects to (a DNS name, or an IP address in any of its text forms: an
  // address matches a listed address of the same value).
  std::expected<void, Rejection> verify_server_cert(std::span<const std::uint8_t> leaf_der,
                                                    std::string_view server_name) const;

  // The TLS signature schemes offered for the handshake signature, in preference order.
  static std::span<const std::uint16_t> supported_schemes();

  // Makes this verifier the certificate check of an OpenSSL client context and restricts its
  // signature schemes to supported_schemes(). The verifier must outlive the context. Each
  // connection names its server with set_server_name().
  void install(ssl_ctx_st* ctx) const;
  // SNI (for a DNS name) and the name the check looks up.
  static void set_server_name(ssl_st* ssl, std::string_view name);

  // The text of the last rejection of a handshake on the calling thread (empty when none), and
  // forgets it: a blocking handshake reports why the server was refused.
  static std::string take_last_rejection();

  // SHA-256 of the DER SubjectPublicKeyInfo of a certificate; nullopt when it does not parse.
  static std::optional<Pin> spki_sha256(std::span<const std::uint8_t> cert_der);

 private:
  PinnedVerifier(std::vector<std::string> hosts, std::vector<Pin> pins)
      : hosts_(std::move(hosts)), pins_(std::move(pins)) {}
  std::vector<std::string> hosts_;
  std::vector<Pin> pins_;
};

}  // namespace velqor::grpc
