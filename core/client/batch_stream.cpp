#include "core/client/batch_stream.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>

#include "core/async/async_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn_call.hpp"
#include "core/client/core_client.hpp"
#include "core/strelq/batch_reader.hpp"

namespace velqor::client {

struct BatchStream::Impl {
  std::shared_ptr<strelq::BatchReader> reader;
  async::AsyncMutex pull_lock;
};

BatchStream::BatchStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BatchStream::~BatchStream() = default;

Result<std::shared_ptr<BatchStream>> BatchStream::open(const CoreClient& client,
                                                       const strelq::BatchReaderConfig& config,
                                                       strelq::SocketSlot* abort) {
  auto reader = client.open_batch_reader(config, abort);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto impl = std::make_unique<Impl>();
  impl->reader = std::move(*reader);
  return std::shared_ptr<BatchStream>(new BatchStream(std::move(impl)));
}

namespace {

// One pull: its turn under the pull lock, then the queue until it has something. The batch
// leaves the queue only in the poll that ends the pull, so a pull cancelled while it waits
// takes nothing.
asio::awaitable<Result<BatchStream::Pulled>> pull_body(
    [[maybe_unused]] std::shared_ptr<BatchStream> keep, strelq::BatchReader& reader,
    async::AsyncMutex& lock) {
  auto turn = co_await lock.lock();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // Counts wake-ups, so one that comes before the wait starts is not missed.
  auto woken = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (;;) {
    const std::uint64_t seen = woken->load();
    std::uint64_t reconnects = 0;
    strelq::PullResult r = reader.queue().poll_pop(
        [timer, woken, ex] {
          woken->fetch_add(1);
          asio::post(ex, [timer] { timer->cancel(); });
        },
        &reconnects);
    if (auto* b = std::get_if<arrow::RecordBatch>(&r)) {
      co_return BatchStream::Pulled(BatchStream::Batch{std::move(*b), reconnects});
    }
    if (auto* e = std::get_if<Error>(&r)) co_return std::unexpected(std::move(*e));
    if (std::holds_alternative<strelq::PullEnd>(r)) co_return BatchStream::Pulled();
    if (woken->load() != seen) continue;
    // A wake cancels the timer; the slice bounds a wait whose wake went astray.
    timer->expires_after(std::chrono::milliseconds(100));
    asio::error_code ec;
    auto waited = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waited);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace

async::CallHandle<Result<BatchStream::Pulled>> BatchStream::pull(
    std::shared_ptr<BatchStream> self) {
  Impl& impl = *self->impl_;
  if (impl.reader->inherited()) {
    return async::CallHandle<Result<Pulled>>::finished(
        Result<Pulled>(std::unexpected(runtime::stale_client())));
  }
  return async::spawn_call(pull_body(self, *impl.reader, impl.pull_lock));
}

void BatchStream::close() { impl_->reader->close(); }

std::uint64_t BatchStream::dropped() const { return impl_->reader->queue().dropped(); }

std::shared_ptr<const arrow::Schema> BatchStream::schema() const { return impl_->reader->schema(); }

}  // namespace velqor::client
