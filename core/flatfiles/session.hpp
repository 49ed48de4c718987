// One logged-in connection to one flat-file server: TCP, TLS judged by the pinned server key
// alone, then the login exchange (CREDENTIALS, client information, at most six server frames
// until the session token and the METADATA bundle are both in). Includes asio: only for .cpp
// files.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/error/error.hpp"
#include "core/flatfiles/frame_io.hpp"

namespace velqor::grpc {
class PinnedVerifier;
class TlsConfig;
}

namespace velqor::flatfiles {

struct ServerTarget {
  std::string host;
  std::uint16_t port;
};

struct LoginSettings {
  std::shared_ptr<const grpc::PinnedVerifier> verifier;
  std::string desk_version;
};

// Destroying a session closes its socket without a TLS close alert.
struct FlatFileSession {
  std::shared_ptr<const grpc::TlsConfig> tls;  // outlives the TLS session's use of it
  std::unique_ptr<TlsSocket> stream;
  std::string bundle;  // the last METADATA text, invalid UTF-8 replaced
};

// No time-out of its own: the caller races it against its deadline, and an abandoned call closes
// what it opened and wipes the credentials payload.
asio::awaitable<Result<FlatFileSession>> legacy_login(ServerTarget target,
                                                      std::shared_ptr<const auth::Credentials> creds,
                                                      LoginSettings settings);

// The code-5 payload: u32 big-endian length, then {"desk.version":"…","client":"velqor"}.
std::vector<std::uint8_t> client_info_payload(std::string_view desk_version);

}  // namespace velqor::flatfiles
