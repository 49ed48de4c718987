// A batch reader as the binding drives it: pulls are calls on the process runtime, served one at
// a time (a pull waits its turn, then waits for the queue without holding a thread), so a
// cancelled pull leaves its batch in the queue. asio-free.
#pragma once

#include <memory>
#include <cstdint>
#include <optional>

#include "core/arrow/record_batch.hpp"
#include "core/async/call.hpp"
#include "core/error/error.hpp"

namespace velqor::strelq {
class BatchReader;
struct BatchReaderConfig;
class SocketSlot;
}  // namespace velqor::strelq

namespace velqor::client {

class CoreClient;

class BatchStream {
 public:
  // Starts the reader's session on the client (call without the interpreter lock: it logs in);
  // interrupting `abort` cuts its connect or login short.
  static Result<std::shared_ptr<BatchStream>> open(const CoreClient& client,
                                                   const strelq::BatchReaderConfig& config,
                                                   strelq::SocketSlot* abort = nullptr);
  ~BatchStream();
  BatchStream(const BatchStream&) = delete;
  BatchStream& operator=(const BatchStream&) = delete;

  // The next batch, nothing at the end of the stream, or the error the session ended with.
  // With each batch, the number of the session's reconnects before its rows (no batch holds
  // rows of both sides of a reconnect).
  struct Batch {
    arrow::RecordBatch batch;
    std::uint64_t reconnects = 0;
  };
  using Pulled = std::optional<Batch>;
  async::CallHandle<Result<Pulled>> pull(std::shared_ptr<BatchStream> self);
  // Closes the queue (a waiting pull ends) and stops the session once; call without the
  // interpreter lock.
  void close();
  std::uint64_t dropped() const;
  std::shared_ptr<const arrow::Schema> schema() const;

 private:
  struct Impl;
  explicit BatchStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velqor::client
