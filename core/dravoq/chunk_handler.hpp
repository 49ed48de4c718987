// How a chunk stream hands its chunks to the caller's handler. The stream never runs the handler
// itself: a runner given by the caller does, on a thread of the caller's choosing (the thread that
// waits for the call, or a handler pool), and answers through a ticket once the handler has
// returned. The stream reads its next message only after that answer, so at most one chunk per
// stream is ever held. asio-free.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "core/dravoq/decode/decoded_ticks.hpp"
#include "core/dravoq/shard/chunk_origin.hpp"

namespace velqor::dravoq {

// What a chunk stream ends with: nothing but success or the error.
using StreamDone = std::monostate;

// Continue reads the next chunk; Stop ends the whole call without error (the handler failed, and
// the caller keeps its failure to report it itself).
enum class ChunkAnswer : std::uint8_t { Continue, Stop };

// One hand-off. Thread-safe; answering more than once, or after the call has stopped waiting,
// does nothing.
class ChunkTicket {
 public:
  virtual ~ChunkTicket() = default;
  // False once the call stopped waiting for this answer (it was cancelled or timed out): a runner
  // that has not started the handler yet drops the chunk instead.
  virtual bool wanted() const = 0;
  virtual void answer(ChunkAnswer answer) = 0;
};

// Where a chunk comes from (the shard folder's, whose band spill takes it too).
using ChunkOrigin = shard::ChunkOrigin;

class ChunkRunner {
 public:
  virtual ~ChunkRunner() = default;
  // Called on a runtime thread, at most one chunk of the call at a time: must not block or run the
  // handler there. The ticket is answered from any thread once the handler has returned. Must not
  // throw: a runner that cannot run the handler (no thread to run it on) keeps that failure to
  // report it, as a handler's, and answers Stop.
  virtual void deliver(decode::AnyDecoded chunk, ChunkOrigin origin,
                       std::shared_ptr<ChunkTicket> ticket) = 0;
};

}  // namespace velqor::dravoq
