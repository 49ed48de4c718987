// A secret sealed for one recipient: the recipient keeps an X25519 key pair in its process and
// hands out the public half; a sender seals bytes for that public key (a fresh key pair of its
// own, the agreement of the two through HKDF-SHA256, AES-256-GCM) so that only the holder of the
// private half opens them. A sealed box names the public key it was made for, so a box for
// another key is told apart from a damaged one. DESIGN.md, "Dask", says what it carries.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/util/secret.hpp"

namespace velqor {

inline constexpr std::size_t kSealKeySize = 32;
using SealPublicKey = std::array<std::uint8_t, kSealKeySize>;

enum class SealFailure : std::uint8_t {
  Malformed,     // too short, or not a box of this form
  OtherKey,      // sealed for another public key
  Refused,       // its authentication failed: changed on the way, or not sealed by this form
  Unavailable,   // the TLS library could not make or use a key
};

// An X25519 key pair whose private half never leaves this object.
class SealKeyPair {
 public:
  // A fresh pair, or Unavailable.
  static std::expected<SealKeyPair, SealFailure> generate();
  SealKeyPair(SealKeyPair&&) noexcept;
  SealKeyPair& operator=(SealKeyPair&&) noexcept;
  ~SealKeyPair();

  const SealPublicKey& public_key() const noexcept { return public_; }
  // The bytes sealed for this pair's public key.
  std::expected<SecretString, SealFailure> open(std::span<const std::uint8_t> box) const;

 private:
  struct Key;
  SealKeyPair(std::unique_ptr<Key> key, const SealPublicKey& pub);
  std::unique_ptr<Key> key_;
  SealPublicKey public_{};
};

// `secret` sealed for `recipient`: a version byte, the recipient's and the sender's public keys,
// the ciphertext and its tag. Unavailable when `recipient` is not a usable key.
std::expected<std::vector<std::uint8_t>, SealFailure> seal_for(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> secret);

}  // namespace velqor
