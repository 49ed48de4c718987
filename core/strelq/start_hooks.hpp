// What a starter may ask of a feed start besides its settings (StreamingState::start). Light on
// purpose: the asio-free facade of the client passes it through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velqor::strelq {

class SocketSlot;
struct SubscriptionLists;

struct StartHooks {
  // Receives the generation that a later stop(generation) of the new session names.
  std::uint64_t* generation = nullptr;
  // Asked under the start lock once the session has logged in, before its dispatcher starts,
  // so that no event of the session reaches a starter that no longer wants it: false gives the
  // start up, and the new session is shut down (a reconnect's: for a stop, which it gives way to).
  std::function<bool()> settle;
  // Interrupting it cuts the start's connect or login short (SessionOptions::abort), so that a
  // start its caller gave up frees the start lock within a read slice and the stop's grace
  // rather than at its login deadline. Must outlive the start.
  SocketSlot* abort = nullptr;
  // A reconnect's: what the new session is to subscribe again (Session::restore_subscriptions),
  // handed to it before it is live, so that no unsubscribe made once it is live is undone.
  std::shared_ptr<const SubscriptionLists> restore;
  // A reconnect's: StreamingState::stops_done() as its caller read it when the call began, before
  // the caller's own checks; without it, the reconnect reads it as it begins.
  std::optional<std::uint64_t> stops_done;
  // A reconnect's: asked once its turn has come (every reconnect begun before it has ended),
  // before it stops anything, so that a starter whose own state changed while it waited (a
  // StreamingClient whose session the reconnect before it could not start again) ends it there:
  // false ends the reconnect with not_started_error(), the feed left as it is.
  std::function<bool()> turn;
};

// How a start that failed with no error ended: its session is live, or `settle` gave it up.
enum class Started : std::uint8_t { Live, Superseded };

}  // namespace velqor::strelq
