// Credentials sealed for one process (core/util/sealed_box.hpp): what a cluster carries from the
// process that holds an explicit Credentials to a worker process, readable only there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/error/error.hpp"
#include "core/util/sealed_box.hpp"

namespace velqor::auth {

// `creds` sealed for the holder of `recipient` (a SealKeyPair's public key); an InvalidValue
// error on "credentials" when `recipient` is not such a key.
Result<std::vector<std::uint8_t>> seal_credentials(const Credentials& creds,
                                                   std::span<const std::uint8_t> recipient);
// The credentials of a box sealed for `key`; an InvalidValue error on "credentials" that says
// whether the box was for another key or was refused (changed, or not a box at all).
Result<Credentials> open_sealed_credentials(const SealKeyPair& key,
                                            std::span<const std::uint8_t> box);

}  // namespace velqor::auth
