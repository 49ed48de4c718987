#include "core/config/runtime.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/executor.hpp"

namespace velqor::runtime {
namespace {

struct Runtime {
  explicit Runtime(std::size_t n)
      : io(static_cast<int>(n)), guard(asio::make_work_guard(io)), blocking(kBlockingThreads) {
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this, i] {
        const std::string name = fmt::format("velqor-rt-{}", i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        io.run();
      });
      threads.back().detach();  // lives until the process ends
    }
  }
  static constexpr std::size_t kBlockingThreads = 8;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::size_t workers = 0;
};

std::once_flag g_once;
std::atomic<Runtime*> g_runtime{nullptr};  // leaked on purpose: the runtime is never shut down

Runtime& instance(std::optional<std::size_t> workers) {
  std::call_once(g_once, [&] {
    const std::size_t n = resolve_worker_count(workers);
    auto* rt = new Runtime(n);
    rt->workers = n;
    g_runtime.store(rt, std::memory_order_release);
  });
  return *g_runtime.load(std::memory_order_acquire);
}

}  // namespace

std::size_t resolve_worker_count(std::optional<std::size_t> workers) {
  if (workers) return *workers == 0 ? 1 : *workers;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Status ensure(std::optional<std::size_t> workers) {
  try {
    instance(workers);
  } catch (const std::system_error& e) {
    return std::unexpected(Error::io(e.code().value()));
  }
  return {};
}

std::size_t worker_count() {
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  return rt ? rt->workers : 0;
}

asio::io_context& io_context() { return instance(std::nullopt).io; }
asio::thread_pool& blocking_pool() { return instance(std::nullopt).blocking; }

void drain_blocking_pool() {
  Runtime& rt = instance(std::nullopt);
  // One barrier job per pool thread: only when every thread sits in the barrier at once has
  // every job posted before it finished (a thread takes a new job only after its current one).
  const std::size_t n = Runtime::kBlockingThreads;
  auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
  std::latch all_out(static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    asio::post(rt.blocking, [arrived, &all_out] {
      arrived->arrive_and_wait();
      all_out.count_down();
    });
  }
  all_out.wait();
}

}  // namespace velqor::runtime
