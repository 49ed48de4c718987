// A library thread's end record against the exit's edge, where the thread may park for good after
// its body has returned, in a thread-local destructor (the binding's, which waits for the
// interpreter's lock), and its owner may have let it go by then. Each case in a forked child,
// whose TLS library the case cleans up, as a program may.
#include "core/util/library_thread.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/util/exit_edge.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/tls_threads.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/in_child.hpp"

namespace velqor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velqor::testing::eventually;
using velqor::testing::in_child;

// A thread-local whose destructor waits, once armed, until its gate opens, and then parks where
// it is told to: as the binding's does, which waits for the interpreter's lock and parks once the
// exit took it. It runs after the thread's body and its TlsThreadLife, which marked the thread
// finished.
enum class AtEnd { Return, Park, Step };
struct WaitsAtThreadEnd {
  AtEnd then = AtEnd::Return;
  const std::atomic<bool>* gate = nullptr;
  ~WaitsAtThreadEnd() {
    if (gate == nullptr) return;
    while (!gate->load()) std::this_thread::sleep_for(1ms);
    if (then == AtEnd::Park) park_for_good();
    if (then == AtEnd::Step) ThreadStep{};  // parks past the edge
  }
};
thread_local WaitsAtThreadEnd t_waits_at_end;

LibraryThread start_waiting_at_end(AtEnd then, const std::atomic<bool>& gate) {
  auto started = LibraryThread::start("waits-at-end", [then, &gate] {
    t_waits_at_end.then = then;
    t_waits_at_end.gate = &gate;
  });
  if (!started) std::abort();
  return std::move(*started);
}

// The owner waits for the thread at the edge and gives up at the edge's deadline, its handle
// gone; then the thread parks, and so writes its end record. The record lives until the thread's
// last step, whoever let go of it first (a write after its owner freed it is what the sanitizer
// build reports).
TEST(LibraryThread, ItsEndRecordOutlivesAnOwnerThatLetItGo) {
  EXPECT_EQ(in_child([] {
              static std::atomic<bool> go_on{false};
              // Static, as every handle below: a case that fails returns with its threads waiting.
              static auto thread = start_waiting_at_end(AtEnd::Park, go_on);
              std::weak_ptr<const ThreadEnd> record = thread.end();
              if (!eventually([] { return thread.finished(); })) {
                return "the body's end was not marked";
              }
              OPENSSL_cleanup();
              if (thread.join()) return "a thread inside a thread-local destructor was joined";
              if (Clock::now() < past_edge_deadline()) {
                return "the owner gave up before the edge's deadline";
              }
              if (thread.end() != nullptr) return "the owner kept its hold on the record";
              const bool freed = record.expired();
              // Read only while the thread holds the record: it parks holding it for good.
              const ThreadEnd* held = freed ? nullptr : record.lock().get();
              // Nothing of the test keeps the record's memory: a write after its free is reported.
              record.reset();
              go_on.store(true);  // the park writes the record
              if (freed) {
                std::this_thread::sleep_for(100ms);  // room for the sanitizer's report
                return "the end record was freed while its thread could still write it";
              }
              if (!eventually([&] { return held->parked(); })) {
                return "the thread's park was not recorded";
              }
              return "";
            }),
            "");
}

// A thread that finished and then parks in a thread-local destructor (at its step past the edge)
// is reported parked as it parks: a join waiting for it ends then, not at the edge's deadline.
// One that returns from there is joined once its last step is done.
TEST(LibraryThread, AJoinEndsWhenAFinishedThreadParksAndJoinsOneThatExits) {
  EXPECT_EQ(in_child([] {
              static std::atomic<bool> exit_now{false}, park_now{false};
              static auto exits = start_waiting_at_end(AtEnd::Return, exit_now);
              static auto parks = start_waiting_at_end(AtEnd::Step, park_now);
              if (!eventually([] { return exits.finished() && parks.finished(); })) {
                return "the bodies' ends were not marked";
              }
              const auto exit_record = exits.end();
              std::atomic<bool> joined{false};
              std::thread joiner([&] { joined.store(exits.join()); });
              std::this_thread::sleep_for(20ms);
              const bool exited_early = exit_record->exited();
              exit_now.store(true);
              joiner.join();
              if (exited_early) return "a thread inside a thread-local destructor exited";
              if (!joined.load() || !exit_record->exited()) {
                return "a thread that returned from its thread-local destructors was not joined";
              }
              const auto park_record = parks.end();
              OPENSSL_cleanup();
              joined.store(true);
              std::thread parked_joiner([&] { joined.store(parks.join()); });
              std::this_thread::sleep_for(20ms);
              park_now.store(true);
              parked_joiner.join();
              if (joined.load() || !park_record->parked()) return "a thread that parked was joined";
              if (Clock::now() >= past_edge_deadline()) {
                return "the join waited for the edge's deadline, not for the park";
              }
              return "";
            }),
            "");
}

// The thread itself sees its record: every library thread carries one, which its owner waits on.
TEST(LibraryThread, CarriesItsEndRecordOnItsThread) {
  std::atomic<const ThreadEnd*> seen{nullptr};
  auto thread = LibraryThread::start("own-record", [&] { seen.store(detail::this_threads_end()); });
  ASSERT_TRUE(thread);
  const auto record = thread->end();
  ASSERT_TRUE(thread->join());
  EXPECT_EQ(seen.load(), record.get());
  EXPECT_EQ(detail::this_threads_end(), nullptr) << "a thread the library did not start";
}

// Where the body's capture is destroyed (a moved-from one records nothing).
struct RecordsItsEnd {
  std::atomic<std::thread::id>* where;
  explicit RecordsItsEnd(std::atomic<std::thread::id>& w) : where(&w) {}
  RecordsItsEnd(RecordsItsEnd&& other) noexcept : where(std::exchange(other.where, nullptr)) {}
  ~RecordsItsEnd() {
    if (where != nullptr) where->store(std::this_thread::get_id());
  }
};

// A thread that finds no memory for its thread-local blocks as it starts is a failed start, as
// one the system refuses: the start says so (ENOMEM), nothing of the body runs, and the body is
// destroyed on the starting thread before the start returns. The next start is not refused.
TEST(LibraryThread, AStartWithNoMemoryForItsBlocksFailsAndRunsNothing) {
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> destroyed_on{};
  fault_points::arm(fault_points::Point::ThreadBlocks);
  auto refused = LibraryThread::start(
      "no-blocks", [&ran, capture = RecordsItsEnd(destroyed_on)] { ran.store(true); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), std::make_error_code(std::errc::not_enough_memory));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());

  auto started = LibraryThread::start(
      "with-blocks", [&ran, capture = RecordsItsEnd(destroyed_on)] { ran.store(true); });
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->join());
  EXPECT_TRUE(ran.load());
  EXPECT_NE(destroyed_on.load(), std::this_thread::get_id()) << "released on its own thread";
}

}  // namespace
}  // namespace velqor
