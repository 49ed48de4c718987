/*
 * Builds the text that precedes the last server's error, in a short form for one server tried once
 * and a longer one listing each host:port.
 */
#include "core/grpc/servers_failed.hpp"

#include <fmt/format.h>

#include <string>

namespace velqor::grpc {

Error every_server_failed(const ServerWalk& walk, Error last) {
  if (walk.servers.empty()) return last;
  auto text = [](const config::StreamingHost& s) { return fmt::format("{}:{}", s.host, s.port); };
  const std::string last_server = text(walk.servers.back());
  // Searched before `last` is moved from; the match needs host and port together.
  const bool named = last.display().find(last_server) != std::string::npos;
  std::string lead(walk.service);
  if (walk.servers.size() == 1 && walk.attempts <= 1) {
    if (!named) lead += fmt::format(" server {}", last_server);
    return led_by(lead, std::move(last));
  }
  std::string tried;
  for (const config::StreamingHost& s : walk.servers) {
    if (!tried.empty()) tried += ", ";
    tried += text(s);
  }
  lead += fmt::format(": no server accepted the connection ({})", tried);
  if (walk.attempts > 1) {
    const double secs = std::chrono::duration<double>(walk.took).count();
    lead += fmt::format(" in {} attempts over {:.1f} s", walk.attempts, secs);
  }
  // Two servers in three walks might read "feed: no server accepted the connection (a:1, b:2) in 3
  // attempts over 4.2 s; the last, b:2".
  lead += named ? "; the last" : fmt::format("; the last, {}", last_server);
  return led_by(lead, std::move(last));
}

}  // namespace velqor::grpc
