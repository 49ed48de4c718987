// asio access to the process runtime (core/async/runtime.hpp), for the .cpp files that run
// coroutines. Includes asio: never include this from a header that the rest of the tree sees.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "core/async/call.hpp"

namespace velqor::runtime {

namespace detail {
class Runtime;
}

// One I/O worker's io_context, each call the next worker's in turn (a runtime with default sizing
// is created when none runs): where a root call or other work of its own is placed. Only that
// worker runs it, so work that waits on a worker for a handler of the same context never ends.
asio::io_context& io_context();
// The same for a new channel's connections, in a turn of their own: the channels of a pool made
// one after the other live on as many workers, while there are as many.
asio::io_context& connection_context();
// The blocking pool: file I/O and other work that blocks a thread, on kBlockingThreads threads.
asio::io_context::executor_type blocking_pool();
inline constexpr std::size_t kBlockingThreads = 8;
// The pool of logins, apart from the blocking pool so that work waiting there never holds up a
// session refresh.
asio::io_context::executor_type connect_pool();

// A thread of the lookup pool, held for one name lookup until the job that holds it ends. Each
// lookup has a thread of its own, however many others hang in the resolver: nothing can
// interrupt a lookup, so one its caller gave up runs on to the resolver's end and must hold no
// thread that a login or another lookup needs. A lookup thread that has had no lookup for
// kIdleEnd ends.
class LookupSlot {
 public:
  static constexpr std::chrono::seconds kIdleEnd{30};
  LookupSlot(LookupSlot&& o) noexcept : rt_(std::exchange(o.rt_, nullptr)) {}
  LookupSlot& operator=(LookupSlot&&) = delete;
  ~LookupSlot();
  asio::io_context::executor_type executor() const;

 private:
  friend std::expected<LookupSlot, std::error_code> lookup_slot();
  explicit LookupSlot(detail::Runtime* rt) : rt_(rt) {}
  detail::Runtime* rt_;
};
// A slot; the system error when the runtime cannot start, or when no lookup thread is idle and
// none can start (the lookup fails at once rather than wait for one).
std::expected<LookupSlot, std::error_code> lookup_slot();

// Returns once every job posted to either pool before the call has finished. Never call it from
// a pool thread. For owners of a private io_context (tests) that must know no pool thread still
// holds one of its executors before they destroy it.
void drain_blocking_pool();

namespace detail {

class Runtime;

// The current runtime, created with default sizing when none runs; the system error when its
// threads cannot be started.
std::expected<Runtime*, std::error_code> current_runtime();
asio::io_context& io_context(Runtime& rt);  // the next worker's, in turn
// Whether `ctx` is one of the runtime's workers' contexts.
bool runs(Runtime& rt, const asio::io_context& ctx);
// Registers a call that is about to start so shutdown can cancel it (and the exit's edge end
// it); a call registered while the runtime shuts down is cancelled at once. Closed once the
// runtime takes no more calls: the caller starts it on the next runtime. PastExitEdge past the
// exit's edge: the call is not started at all.
enum class CallAdmission { Started, Closed, PastExitEdge };
CallAdmission call_started(Runtime& rt, const std::shared_ptr<async::detail::CallCore>& call);
void call_ended(Runtime& rt, std::uint64_t call_id);

}  // namespace detail
}  // namespace velqor::runtime
