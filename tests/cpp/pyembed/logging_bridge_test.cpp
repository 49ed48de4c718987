// Library events as Python logging records: logger names, level numbers, the message text, the
// 250 ms level cache (which drops events without the interpreter lock) and loggers that raise.
#include <chrono>
#include <future>
#include <thread>

#include "core/observability/log.hpp"
#include "interpreter.hpp"
#include "services/logging_bridge.hpp"

namespace velqor::py::testing {
namespace {

using namespace std::chrono_literals;

class LoggingBridge : public PyTest {
 protected:
  void SetUp() override {
    PyTest::SetUp();
    run(R"(
import logging
class Grab(logging.Handler):
    def __init__(self):
        super().__init__(1)
        self.records = []
    def emit(self, r):
        self.records.append((r.name, r.levelno, r.getMessage()))
grab = Grab()
root = logging.getLogger()
root.addHandler(grab)
saved_level = root.level
root.setLevel(1)
# Each test starts from loggers that inherit the root's level.
for name, logger in list(logging.Logger.manager.loggerDict.items()):
    if name.startswith('velqor') and isinstance(logger, logging.Logger):
        logger.setLevel(logging.NOTSET)
)");
    // As a client's construction does: levels set before the library starts work count.
    ASSERT_TRUE(refresh_log_levels());
  }
  void TearDown() override {
    run("root.removeHandler(grab); root.setLevel(saved_level)");
    PyTest::TearDown();
  }
  std::string records() { return str_of(eval("grab.records").get()); }
};

TEST_F(LoggingBridge, NamesLevelsAndFieldText) {
  obs::emit(obs::Level::Info, "velqor::dravoq::shard", "bulk fetch sharded",
            {{"endpoint", "stock_history_trade"}, {"shards", 4}, {"ok", true}});
  obs::emit(obs::Level::Warn, "plain", "no fields");
  obs::emit(obs::Level::Error, "a::b::c", "");
  obs::emit(obs::Level::Debug, "velqor::x", "d", {{"text", "two words"}});
  EXPECT_EQ(records(),
            "[('velqor.dravoq.shard', 20, 'bulk fetch sharded endpoint=stock_history_trade "
            "shards=4 ok=true'), ('plain', 30, 'no fields'), ('a.b.c', 40, ''), "
            "('velqor.x', 10, 'd text=two words')]");
}

TEST_F(LoggingBridge, TraceArrivesAsLevelFiveWhenTheRootAllowsIt) {
  run("root.setLevel(0)");
  obs::emit(obs::Level::Trace, "velqor::trace_test", "fine detail");
  run("root.setLevel(10)");
  std::this_thread::sleep_for(260ms);
  obs::emit(obs::Level::Trace, "velqor::trace_test", "dropped");
  EXPECT_EQ(records(), "[('velqor.trace_test', 5, 'fine detail')]");
}

TEST_F(LoggingBridge, ACachedLevelDropsWithoutTheLockAndIsRereadAfter250Ms) {
  run("logging.getLogger('velqor.cache_test').setLevel(logging.WARNING)");
  obs::emit(obs::Level::Info, "velqor::cache_test::a", "first");  // reads WARNING, caches it

  // The main thread keeps the interpreter lock: an event that needed it could not finish.
  std::promise<void> done;
  std::thread worker([&] {
    obs::emit(obs::Level::Info, "velqor::cache_test::a", "second");
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  worker.join();

  run("logging.getLogger('velqor.cache_test').setLevel(logging.DEBUG)");
  obs::emit(obs::Level::Info, "velqor::cache_test::a", "still cached");
  EXPECT_EQ(records(), "[]");
  std::this_thread::sleep_for(260ms);
  obs::emit(obs::Level::Info, "velqor::cache_test::a", "after refresh");
  EXPECT_EQ(records(), "[('velqor.cache_test.a', 20, 'after refresh')]");
}

// Below the lowest level of the library's loggers an event never reaches the bridge; the floor
// follows the loggers when the library reads them again. Only the loggers of the library's own
// targets count (a logger of another name takes none of its events).
TEST_F(LoggingBridge, TheFloorFollowsTheLowestVelqorLogger) {
  run(R"(
for name, logger in list(logging.Logger.manager.loggerDict.items()):
    if name.startswith('velqor') and isinstance(logger, logging.Logger):
        logger.setLevel(logging.WARNING)
root.setLevel(logging.WARNING)
)");
  ASSERT_TRUE(refresh_log_levels());
  EXPECT_FALSE(obs::level_passes(obs::Level::Info));
  EXPECT_TRUE(obs::level_passes(obs::Level::Warn));
  run("logging.getLogger('velqor.elsewhere').setLevel(logging.DEBUG)");
  std::this_thread::sleep_for(260ms);
  ASSERT_TRUE(refresh_log_levels_if_stale());
  EXPECT_FALSE(obs::level_passes(obs::Level::Debug));  // no event of the library goes there
  run("logging.getLogger('velqor.strelq.decode').setLevel(logging.DEBUG)");
  ASSERT_TRUE(refresh_log_levels_if_stale());  // read a moment ago: kept
  EXPECT_FALSE(obs::level_passes(obs::Level::Debug));
  std::this_thread::sleep_for(260ms);
  ASSERT_TRUE(refresh_log_levels_if_stale());
  EXPECT_TRUE(obs::level_passes(obs::Level::Debug));
  EXPECT_FALSE(obs::level_passes(obs::Level::Trace));
  obs::emit(obs::Level::Debug, "velqor::strelq::decode", "through");
  obs::emit(obs::Level::Debug, "velqor::strelq", "below its logger");
  EXPECT_EQ(records(), "[('velqor.strelq.decode', 10, 'through')]");
  run("logging.getLogger('velqor.strelq.decode').setLevel(logging.NOTSET)");
  run("logging.getLogger('velqor.elsewhere').setLevel(logging.NOTSET)");
}

TEST_F(LoggingBridge, EventsFromThreadsWithoutTheLockAreDelivered) {
  std::thread worker;
  {
    gil::Release released;
    worker =
        std::thread([] { obs::emit(obs::Level::Warn, "velqor::thread_test", "from a worker"); });
    worker.join();
  }
  EXPECT_EQ(records(), "[('velqor.thread_test', 30, 'from a worker')]");
}

TEST_F(LoggingBridge, ALoggerThatRaisesLosesTheEventAndNothingElse) {
  run(R"(
class Broken(logging.Logger):
    def log(self, *a, **k):
        raise RuntimeError('broken logger')
logging.Logger.manager.loggerDict['velqor.broken'] = Broken('velqor.broken')
)");
  obs::emit(obs::Level::Error, "velqor::broken", "lost");
  EXPECT_FALSE(PyErr_Occurred());
  obs::emit(obs::Level::Error, "velqor::not_broken", "kept");
  EXPECT_EQ(records(), "[('velqor.not_broken', 40, 'kept')]");
}

TEST_F(LoggingBridge, APendingExceptionOfTheCallerSurvivesAnEvent) {
  PyErr_SetString(PyExc_KeyError, "mine");
  obs::emit(obs::Level::Error, "velqor::pending_test", "logged meanwhile");
  auto [cls, msg] = take_error();
  EXPECT_EQ(cls, "KeyError");
  EXPECT_EQ(records(), "[('velqor.pending_test', 40, 'logged meanwhile')]");
}

}  // namespace
}  // namespace velqor::py::testing
