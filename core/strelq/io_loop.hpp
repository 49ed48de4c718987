// The bodies of a session's two threads: "strelq-io", the only reader and writer of the socket
// (decodes frames into the ring, writes queued commands, reconnects and replays), and
// "strelq-ping", which queues a heartbeat at the configured interval.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/config/config.hpp"
#include "core/strelq/command_channel.hpp"
#include "core/strelq/login.hpp"
#include "core/strelq/reconnect_policy.hpp"
#include "core/strelq/session_state.hpp"
#include "core/strelq/tls_stream.hpp"
#include "core/util/random.hpp"

namespace velqor::strelq::detail {

// What the kernel may hold of the feed socket's bytes not yet sent. Senders that outrun a slow
// server would otherwise leave megabytes there (the send buffer grows to fit), every byte of
// them ahead of a STOP that must reach the server within the stop's grace; past this the writes
// wait for room, and a backlog stays with the I/O thread (kHeldBack) and in the command queue,
// whose bound its senders are told of.
inline constexpr std::size_t kUnsentLimit = 16 * 1024;
// Frame bytes the I/O thread takes from the command queue while its writes wait for room (some
// thirty thousand subscriptions): the room that the kernel's growing buffer gave a burst before
// kUnsentLimit, in a place from which a stop can still drop them.
inline constexpr std::size_t kHeldBack = 1024 * 1024;
// Of the frames still queued at a stop, how many bytes go ahead of the STOP (some hundreds of
// subscriptions: what a program queues right before it stops); the rest are dropped, so that a
// backlog cannot hold the STOP back past the grace. They are moot for a session that ends: the
// stop clears its lists, and a reconnect takes them, what was asked, before it stops.
inline constexpr std::size_t kStopBacklog = 32 * 1024;

struct IoContext {
  std::unique_ptr<TlsStream> stream;  // logged in, read timeout = the read slice
  std::string permissions;
  KeptEvents kept;  // control frames that came before METADATA
  std::shared_ptr<const auth::Credentials> credentials;
  std::vector<config::StreamingHost> servers;
  SocketOptions socket;  // for reconnects
  std::chrono::nanoseconds read_deadline;
  std::chrono::nanoseconds read_slice;
  config::ReconnectPolicy policy;
  ReconnectWaits waits;
  std::uint64_t replay_pace_ms = 5;
  std::uint32_t replay_burst_size = 50;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<CommandChannel> commands;  // the receiving end
  std::shared_ptr<const TlsConnector> connector;
  RandomSource* random = nullptr;  // null: the thread's own generator
};

void run_io_loop(IoContext ctx);

void run_ping_loop(CommandChannel::Sender sender, std::shared_ptr<SessionShared> shared,
                   std::chrono::nanoseconds interval);

}  // namespace velqor::strelq::detail
