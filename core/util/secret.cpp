#include "core/util/secret.hpp"

#include <string.h>

namespace velqor {

// explicit_bzero, the C library's wipe made for this: the compiler never drops it, as it may a
// memset before the memory is freed; it runs at memset's speed, where a volatile loop stores a
// byte at a time; and it calls nothing of the TLS library, whose own wipe would be one more call
// to fence, on threads that free a secret as late as the exit.
void wipe(std::string& s) noexcept {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
  if (s.capacity() > 0) ::explicit_bzero(s.data(), s.capacity());
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace velqor
