#include "core/util/secret.hpp"

#include <openssl/crypto.h>

namespace velqor {

void wipe(std::string& s) noexcept {
  // OPENSSL_cleanse is not optimised away like a plain memset before free could be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace velqor
