// The payload of a Python `Client`, which the surfaces it hands out reach: its core client (the
// connected DravoqClient and the streaming side, core/client/core_client.hpp), held in the inner
// slot from construction until close, and the callback slot shared with its stream views.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "binding/types.hpp"
#include "core/client/core_client.hpp"

namespace velqor::py {

inline constexpr std::string_view kClientClosed =
    "client is closed; construct a new client to make further calls";

// The streaming callback of a Client, shared with every stream view taken from it (a
// StreamingClient has one of its own). Each registration gets a number of its own, so a start or
// a stop that looks again later knows whether the slot still holds what it saw, even when the
// same callable was registered anew meanwhile.
struct CallbackSlot {
  std::mutex mutex;
  // Guarded by mutex; changed with the interpreter lock held.
  Ref callable;
  std::uint64_t registration = 0;  // of `callable`; a new one for every registration
  // The registration start_streaming made, which the renewals of its reconnects keep: a start's
  // or a reconnect's login is still wanted while the slot holds it.
  std::uint64_t started = 0;
  // Set while the registration's start is still logging in: it cuts that connect and login, so
  // a stop that empties the slot gives the start up and frees the start lock it holds at once.
  std::function<void()> cut_connecting;
  // A subscription that starts in the past (DESIGN.md "History to the live edge"): the splice
  // that every event of the view's callback, and every batch of its batches(), goes through
  // first while it is set. Read and changed with the interpreter lock held.
  Ref splice;
  // The live events the splices of ended sessions dropped from a full hold, which
  // dropped_event_count() counts with the ring's drops.
  std::uint64_t splice_dropped = 0;
};

struct ClientValue {
  struct Inner {
    std::mutex mutex;
    std::shared_ptr<client::CoreClient> core;  // guarded by mutex; empty once closed
  };
  std::shared_ptr<CallbackSlot> callbacks;
  std::unique_ptr<Inner> inner;
};

// The core client of an open Client (a new reference); RuntimeError once it is closed.
PyResult<std::shared_ptr<client::CoreClient>> ensure_client_open(PyObject* client);
// Whether a Client has been closed (its slot emptied); raises nothing.
bool client_value_closed(PyObject* client);

}  // namespace velqor::py
