// An awaitable's way to its event loop's own thread, which the interpreter's exit takes: a job
// handed over before the loop watches runs once it does, one handed over from another thread
// while it watches wakes it, and a loop that has nothing left to watch for lets its descriptor go
// to the next loop, which makes none of its own.
#include "runtime/loop_way.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "interpreter.hpp"

namespace velqor::py::testing {
namespace {

// The awaitable a test lists: its failure is recorded, nothing else.
class Way final : public detail::LoopWay {
 public:
  void fail_on_loop() override {
    failed = take_error().first;
    close();
  }
  std::string failed;
};

// A job that runs `body` on the loop's thread, and records that thread.
class Job final : public detail::LoopJob {
 public:
  explicit Job(std::function<void()> body) : body_(std::move(body)) {}
  void run_on_loop() override {
    ran_on = std::this_thread::get_id();
    body_();
  }
  std::thread::id ran_on;

 private:
  std::function<void()> body_;
};

// The event loop of a test, run on this thread until `done` is resolved, at most a bound far
// beyond a slow machine's turn of the loop: a job that never runs ends the wait with
// TimeoutError, not for good.
class LoopWay : public PyTest {
 protected:
  void SetUp() override {
    PyTest::SetUp();
    run("import asyncio\n"
        "loop = asyncio.new_event_loop()\n"
        "done = loop.create_future()\n");
    loop = eval("loop");
    done = eval("done");
  }
  void TearDown() override {
    run("loop.close()");
    done.reset();
    loop.reset();
    PyTest::TearDown();
  }

  std::shared_ptr<Way> listed() {
    auto way = std::make_shared<Way>();
    EXPECT_TRUE(way->open(way, loop.get(), false));
    return way;
  }

  // Resolves `done`, on the loop's thread.
  void resolve() {
    Ref set = Ref::steal(PyObject_CallMethod(done.get(), "set_result", "O", Py_True));
    EXPECT_TRUE(set);
  }

  // Runs the loop until `done` is resolved; false (the error printed) where the bound ran out.
  bool run_until_done() {
    return static_cast<bool>(eval("loop.run_until_complete(asyncio.wait_for(done, 20))"));
  }

  Ref loop;
  Ref done;
};

std::size_t eventfds() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

TEST_F(LoopWay, AJobHandedOverBeforeTheLoopWatchesRunsOnceItDoes) {
  auto way = listed();
  Job job([&] {
    resolve();
    way->close();
  });
  std::thread([&] { way->hand(job); }).join();
  detail::watch_loops_at_exit();
  EXPECT_TRUE(run_until_done());
  EXPECT_EQ(job.ran_on, std::this_thread::get_id());
  EXPECT_EQ(way->failed, "");
}

TEST_F(LoopWay, AJobHandedOverWhileTheLoopWatchesWakesIt) {
  auto way = listed();
  // The second job is handed over by another thread once the first has run: the loop waits in its
  // selector by then, with the first job's turn over.
  std::thread handing;
  Job second([&] {
    resolve();
    way->close();
  });
  Job first([&] { handing = std::thread([&] { way->hand(second); }); });
  way->hand(first);
  detail::watch_loops_at_exit();
  EXPECT_TRUE(run_until_done());
  handing.join();
  EXPECT_EQ(second.ran_on, std::this_thread::get_id());
}

TEST_F(LoopWay, ALoopWithNothingLeftToWatchForHandsItsDescriptorToTheNext) {
  // The process's other descriptors of the kind (the runtime's, a watch an earlier test made)
  // stay as they are.
  const std::size_t before = eventfds();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      run("loop.close()\n"
          "loop = asyncio.new_event_loop()\n"
          "done = loop.create_future()\n");
      loop = eval("loop");
      done = eval("done");
    }
    auto way = listed();
    Job job([&] {
      resolve();
      way->close();
    });
    way->hand(job);
    detail::watch_loops_at_exit();
    ASSERT_TRUE(run_until_done());
  }
  EXPECT_LE(eventfds() - before, 1u) << "each loop made a descriptor of its own";
}

}  // namespace
}  // namespace velqor::py::testing
