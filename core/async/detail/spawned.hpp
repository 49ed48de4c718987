// The one way a coroutine is started with an owner: on a strand of its own, with a cancellation
// signal bound to it, completing a shared CallState once its frame is gone. Both the foreign
// callers' CallHandle (spawn_call) and the runtime-internal TaskHandle are built on it.
// Includes asio: only for .cpp files.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/async/call.hpp"
#include "core/async/span_executor.hpp"
#include "core/async/wake.hpp"
#include "core/observability/span.hpp"

namespace velqor::async::detail {

// How a coroutine ended that threw instead of yielding: the errors a cancelled wait ends with
// (also when a race of two cancelled branches reports both) are its cancellation, std::bad_alloc
// is running out of memory, anything else a fault.
inline AbnormalEnd abnormal_end(std::uint64_t id, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::multiple_exceptions& many) {
    return abnormal_end(id, many.first_exception());
  } catch (const std::bad_alloc& oom) {
    return {id, AbnormalEnd::Kind::OutOfMemory, std::string(oom.what())};
  } catch (const std::system_error& se) {
    if (se.code() == asio::error::operation_aborted ||
        se.code() == asio::experimental::error::channel_cancelled) {
      return {id, AbnormalEnd::Kind::Cancelled, {}};
    }
    return {id, AbnormalEnd::Kind::Panicked, std::string(se.what())};
  } catch (const std::exception& ex) {
    return {id, AbnormalEnd::Kind::Panicked, std::string(ex.what())};
  } catch (...) {
    return {id, AbnormalEnd::Kind::Panicked, std::nullopt};
  }
}

// `ex`'s target when it is a `T`, else nullptr. asio 1.22's own target<T>() casts whatever the
// target is.
template <class T>
const T* target_of(const asio::any_io_executor& ex) {
#if defined(ASIO_NO_TYPEID)
  struct Types : asio::execution::detail::any_executor_base {
    static const void* of() { return target_type_ex<T>(); }
  };
  return ex.target_type() == Types::of() ? ex.target<T>() : nullptr;
#else
  return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
#endif
}

// The executor a strand runs its work on (also a strand inside a span's executor), or `ex`
// itself when it is no strand: a child's strand built over its parent's strand would run every
// child one at a time with the parent.
inline asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = target_of<asio::strand<asio::any_io_executor>>(ex)) {
    return s->get_inner_executor();
  }
  if (const auto* s = target_of<asio::strand<asio::io_context::executor_type>>(ex)) {
    return s->get_inner_executor();
  }
  if (const auto* s = target_of<SpanExecutor<asio::strand<asio::any_io_executor>>>(ex)) {
    return s->inner().get_inner_executor();
  }
  return ex;
}

template <class T>
class Spawned final : public CallState<T>, public std::enable_shared_from_this<Spawned<T>> {
 public:
  // A state whose body will run on a new strand of its own over the executor under `ex`; with an
  // active `span`, every step of the body runs inside it.
  static std::shared_ptr<Spawned> create(const asio::any_io_executor& ex,
                                         obs::SpanRef span = {}) {
    return std::shared_ptr<Spawned>(new Spawned(ex, std::move(span)));
  }

  // Starts the body (once). `on_end` runs after the state has completed.
  void run(asio::awaitable<T> body, std::function<void()> on_end = {}) {
    auto st = this->shared_from_this();
    asio::co_spawn(
        runs_on_, std::move(body),
        asio::bind_cancellation_slot(signal_.slot(), [st, on_end = std::move(on_end)](
                                                         std::exception_ptr e, T value) mutable {
          // co_spawn calls this once the body's frame is destroyed: every guard the body held
          // has been given back. It calls it from inside the body's last step, so inside the
          // body's span when it has one: the end is then reported from the plain strand, after
          // that step has left the span, so that whoever the end wakes finds the span closed.
          if (!st->in_span_) {
            st->finish(std::move(e), std::move(value), std::move(on_end));
          } else {
            asio::post(st->strand_, [st, e = std::move(e), value = std::move(value),
                                     on_end = std::move(on_end)]() mutable {
              st->finish(std::move(e), std::move(value), std::move(on_end));
            });
          }
        }));
  }

  // Waits, from a coroutine, until the state has completed. The state says whether it has: a
  // wait cut short before (a deadline, a cancel) may have missed the wake of an end that came
  // meanwhile, so the wake is never the only record of it.
  asio::awaitable<void> ended() {
    while (!this->done()) co_await ready_.wait();
  }

 private:
  Spawned(const asio::any_io_executor& ex, obs::SpanRef span)
      : CallState<T>(next_task_id()),
        strand_(asio::make_strand(unstranded(ex))),
        in_span_(span.active()),
        runs_on_(in_span_ ? asio::any_io_executor(SpanExecutor(strand_, std::move(span)))
                          : asio::any_io_executor(strand_)) {}

  void finish(std::exception_ptr e, T value, std::function<void()> on_end) {
    if (e && this->cancel_requested()) {
      // Whatever it threw on its way out, it ended because it was asked to.
      this->complete(std::unexpected(AbnormalEnd{this->id(), AbnormalEnd::Kind::Cancelled, {}}));
    } else if (e) {
      this->complete(std::unexpected(abnormal_end(this->id(), e)));
    } else {
      this->complete(std::move(value));
    }
    // After complete(): an owner that looks at the state before it waits either sees the end
    // or is woken.
    ready_.notify();
    if (on_end) on_end();
  }

  void request_cancel() override {
    // Cancellation slots are not thread-safe: the signal is emitted on the body's own strand.
    asio::post(runs_on_, [self = this->shared_from_this()] {
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  bool in_span_;
  asio::any_io_executor runs_on_;  // the strand, inside the body's span when it has one
  asio::cancellation_signal signal_;  // strand only
  Wake ready_;  // notified once the state has completed
};

}  // namespace velqor::async::detail
