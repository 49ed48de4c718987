#include "core/grpc/channel_error.hpp"

#include <fmt/format.h>

#include "core/util/overloaded.hpp"
#include "core/util/text.hpp"

namespace velqor::grpc {

std::string RpcFailure::display() const {
  if (message.empty()) return fmt::format("grpc-status={}", code);
  return fmt::format("grpc-status={}: {}", code, message);
}

std::string ChannelError::display() const {
  return std::visit(
      overloaded{
          [](const TcpConnect& e) {
            return fmt::format("tcp connect to {}:{}: {}", e.host, e.port, e.source);
          },
          [](const TlsHandshake& e) { return fmt::format("tls handshake to {}: {}", e.host, e.source); },
          [](const InvalidServerName& e) {
            return fmt::format("invalid server name {} for TLS", text::quoted(e.host));
          },
          [](const H2Handshake& e) { return fmt::format("h2 handshake: {}", e.message); },
          [](const H2Stream& e) { return fmt::format("h2 stream: {}", e.message); },
          [](const H2StreamRefused& e) { return fmt::format("h2 stream refused: {}", e.message); },
          [](const InvalidMethodPath& e) {
            return fmt::format("invalid method path {}: {}", text::quoted(e.path), e.source);
          },
          [](const RpcFailed& e) { return fmt::format("rpc failed: {}", e.status.display()); },
          [](const RpcDeadline& e) { return fmt::format("rpc deadline {}ms elapsed", e.deadline_ms); },
          [](const H2ConnectionClosed& e) {
            return fmt::format("h2 connection closed: {}", e.message);
          },
      },
      v);
}

}  // namespace velqor::grpc
