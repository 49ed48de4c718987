// Turns the ordered server list into one logged-out TLS connection: each server in turn (name
// lookup, TCP, no-delay, keep-alive, TLS under the pin check), the first that completes wins. A
// shutdown stops the search between servers; the slot's interruption cuts a lookup, a connect
// or a handshake short.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/error/error.hpp"
#include "core/strelq/tls_stream.hpp"

namespace velqor::grpc {
class PinnedVerifier;
}

namespace velqor::strelq {

struct ConnectedStream {
  std::unique_ptr<TlsStream> stream;
  std::string server;  // "host:port"
};

// The pin check of the feed: the built-in names and the configured hosts, and the given pins.
std::shared_ptr<const grpc::PinnedVerifier> feed_verifier(
    const std::vector<config::StreamingHost>& hosts,
    const std::vector<std::array<std::uint8_t, 32>>& pins);

// Only the last server's error reaches the caller; the others are logged.
Result<ConnectedStream> connect_servers(const std::vector<config::StreamingHost>& servers,
                                        const SocketOptions& options,
                                        const std::atomic<bool>& shutdown,
                                        const TlsConnector& connector, SocketSlot* slot = nullptr);

}  // namespace velqor::strelq
