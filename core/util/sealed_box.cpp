/*
 * Sealing and opening meet in box_key: seal_for calls it with a fresh private key and the
 * recipient's public key, SealKeyPair::open with the pair's private key and the sender's public
 * key from the box, and X25519 gives both the same shared bytes. The header is written or checked
 * first, because it feeds the key derivation and is authenticated again by AES-GCM. OpenSSL
 * objects live in owning pointers, so early returns release them, and failures come back as
 * SealFailure values.
 */
#include "core/util/sealed_box.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form

namespace velqor {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kTagSize = 16;
// The nonce length AES-GCM takes by default, so no call has to set it.
constexpr std::size_t kNonceSize = 12;
// Version byte, recipient key, sender key: 1 + 2 * 32 = 65 bytes. With the 16-byte tag, the box of
// an empty secret is 81 bytes long.
constexpr std::size_t kHeaderSize = 1 + 2 * kSealKeySize;
// Starts the HKDF info, which ties derived keys to this use. Changing a character changes the
// derived keys, so boxes sealed before the change no longer open.
constexpr std::string_view kInfo = "velqor sealed box v1";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The AEAD key and nonce of one box, wiped when released.
struct BoxKey {
  // One HKDF output split in two: bytes 0 to 31 are the key, 32 to 43 the nonce. The nonce is not
  // carried in the box, since the opener derives it again; a fixed derivation suffices because
  // each seal uses a new sender key pair.
  std::array<std::uint8_t, 32 + kNonceSize> bytes{};
  ~BoxKey() { wipe(bytes); }
  const unsigned char* key() const { return bytes.data(); }
  const unsigned char* nonce() const { return bytes.data() + 32; }
};

// Returns null on failure; callers test the pointer. The raw pointer gets its owner only once
// keygen has succeeded.
Pkey generate_x25519() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

bool public_of(EVP_PKEY* key, SealPublicKey& out) {
  // In: the room in `out`; out: the bytes written. Both must be 32, or the key is of another kind.
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// The box's key and nonce: HKDF-SHA256 over the agreement of `own` with `peer`, bound to the
// header (both public keys).
bool box_key(EVP_PKEY* own, EVP_PKEY* peer, std::span<const std::uint8_t> header, BoxKey& out) {
  // The raw agreement is only input to HKDF and is never used as a key itself.
  std::array<std::uint8_t, 32> shared{};
  std::size_t shared_len = shared.size();
  PkeyCtx agree(EVP_PKEY_CTX_new(own, nullptr));
  const bool agreed = agree && EVP_PKEY_derive_init(agree.get()) == 1 &&
                      EVP_PKEY_derive_set_peer(agree.get(), peer) == 1 &&
                      EVP_PKEY_derive(agree.get(), shared.data(), &shared_len) == 1 &&
                      shared_len == shared.size();
  // The header follows the label, so a change to the version or to either public key yields a
  // different key and nonce, not just a failed tag.
  std::string info(kInfo);
  info.append(reinterpret_cast<const char*>(header.data()), header.size());
  // After a failed agreement this stays null, which makes `ok` false without deriving from the
  // zeroed `shared`, and control still reaches the wipe below.
  PkeyCtx kdf(agreed ? EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr) : nullptr);
  std::size_t out_len = out.bytes.size();
  const bool ok =
      kdf && EVP_PKEY_derive_init(kdf.get()) == 1 &&
      EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), shared.data(), static_cast<int>(shared.size())) ==
          1 &&
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(kdf.get(), out.bytes.data(), &out_len) == 1 && out_len == out.bytes.size();
  wipe(shared);
  return ok;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct SealKeyPair::Key {
  Pkey pkey;
};

SealKeyPair::SealKeyPair(std::unique_ptr<Key> key, const SealPublicKey& pub)
    : key_(std::move(key)), public_(pub) {}
// The move operations and destructor are defaulted here because unique_ptr needs the complete Key
// to delete it. A moved-from pair still has its public_ bytes but no key_, so open must not be
// called on it.
SealKeyPair::SealKeyPair(SealKeyPair&&) noexcept = default;
SealKeyPair& SealKeyPair::operator=(SealKeyPair&&) noexcept = default;
SealKeyPair::~SealKeyPair() = default;

std::expected<SealKeyPair, SealFailure> SealKeyPair::generate() {
  auto key = std::make_unique<Key>(Key{generate_x25519()});
  SealPublicKey pub{};
  if (!key->pkey || !public_of(key->pkey.get(), pub)) {
    return std::unexpected(SealFailure::Unavailable);
  }
  return SealKeyPair(std::move(key), pub);
}

std::expected<std::vector<std::uint8_t>, SealFailure> seal_for(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> secret) {
  if (recipient.size() != kSealKeySize) return std::unexpected(SealFailure::Unavailable);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.data(),
                                        recipient.size()));
  Pkey own = generate_x25519();
  SealPublicKey own_pub{};
  if (!peer || !own || !public_of(own.get(), own_pub)) {
    return std::unexpected(SealFailure::Unavailable);
  }
  // Sized once for header, ciphertext and tag, as GCM ciphertext is as long as its plaintext. It
  // is not resized later, so `header` and `out` may point into it.
  std::vector<std::uint8_t> box(kHeaderSize + secret.size() + kTagSize);
  box[0] = kVersion;
  // The header must be complete before box_key reads it. The recipient's key is stored so that
  // open can report OtherKey without trying to decrypt.
  std::memcpy(box.data() + 1, recipient.data(), kSealKeySize);
  std::memcpy(box.data() + 1 + kSealKeySize, own_pub.data(), kSealKeySize);
  const std::span<const std::uint8_t> header(box.data(), kHeaderSize);
  BoxKey key;
  if (!box_key(own.get(), peer.get(), header, key)) {
    return std::unexpected(SealFailure::Unavailable);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  unsigned char* out = box.data() + kHeaderSize;
  // The order is GCM's: key and nonce, then the header as associated data (null output), then the
  // secret, then the final step, and only then can the tag be read. The second update overwrites
  // `len`, so the header's length is not counted in len + tail.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key(), key.nonce()) ==
                 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(),
                        static_cast<int>(header.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, secret.data(), static_cast<int>(secret.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
      static_cast<std::size_t>(len + tail) == secret.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + secret.size()) == 1;
  if (!ok) return std::unexpected(SealFailure::Unavailable);
  return box;
}

std::expected<SecretString, SealFailure> SealKeyPair::open(
    std::span<const std::uint8_t> box) const {
  // The length comes first: it makes box[0] and the fixed offsets below readable and keeps the
  // subtraction for `sealed` from wrapping.
  if (box.size() < kHeaderSize + kTagSize || box[0] != kVersion) {
    return std::unexpected(SealFailure::Malformed);
  }
  if (std::memcmp(box.data() + 1, public_.data(), kSealKeySize) != 0) {
    return std::unexpected(SealFailure::OtherKey);
  }
  const std::span<const std::uint8_t> header = box.first(kHeaderSize);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, box.data() + 1 + kSealKeySize,
                                        kSealKeySize));
  BoxKey key;
  // A sender key the agreement refuses (a small-order point) is a box not made by this form.
  if (!peer || !box_key(key_->pkey.get(), peer.get(), header, key)) {
    return std::unexpected(SealFailure::Refused);
  }
  // What lies between header and tag: a 100-byte box holds 100 - 65 - 16 = 19 bytes of ciphertext.
  const auto sealed = box.subspan(kHeaderSize, box.size() - kHeaderSize - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), box.data() + box.size() - kTagSize, kTagSize);
  std::string plain(sealed.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The expected tag has to be set before the final step, which is where GCM compares it. The
  // header goes in as the same associated data that seal_for used.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key(), key.nonce()) ==
                 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, header.data(),
                        static_cast<int>(header.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), static_cast<int>(sealed.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  // The update has already written decrypted bytes into `plain` before the tag was checked, so on
  // failure they are wiped and not returned.
  if (!ok) {
    wipe(plain);
    return std::unexpected(SealFailure::Refused);
  }
  return SecretString(std::move(plain));
}

}  // namespace velqor
