// The chunk stream of every streamable endpoint against the DRAVOQ fake: the request it sends and
// the chunks the handler receives, the hand-off rules (one handler call at a time across bands,
// nothing after Stop, the next message read only after the answer), retries and restarts only
// before rows were delivered, the folding of sharded pulls, and deadlines.
#include "core/dravoq/chunk_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "core/async/block_on.hpp"
#include "core/async/executor.hpp"
#include "core/async/spawn_call.hpp"
#include "core/dravoq/buffered_call.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/shard/band_spill.hpp"
#include "core/dravoq/shard/planner.hpp"
#include "core/grpc/channel.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/support/dravoq_fixture.hpp"
#include "tests/cpp/support/eventually.hpp"
#include "tests/cpp/support/log_capture.hpp"
#include "tests/cpp/support/synthetic_rows.hpp"

namespace velqor::dravoq {
namespace {

using endpoints::EndpointSpec;
using nlohmann::json;
using testing::expect_all_returned;

std::size_t rows_in(const decode::AnyDecoded& d) {
  return std::visit([](const auto& t) { return t.row_count(); }, d);
}

// Runs the handler on a thread of its own, one chunk at a time, as the Python runners do, and
// records what it saw: every chunk, and whether two handler calls ever overlapped.
class RecordingRunner final : public ChunkRunner {
 public:
  // The handler sees the chunk and its 0-based index.
  using Handler = std::function<ChunkAnswer(const decode::AnyDecoded&, std::size_t)>;

  explicit RecordingRunner(Handler handler = {}) : handler_(std::move(handler)) {
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~RecordingRunner() override {
    worker_.request_stop();
    cv_.notify_all();
  }

  void deliver(decode::AnyDecoded chunk, ChunkOrigin origin,
               std::shared_ptr<ChunkTicket> ticket) override {
    {
      std::lock_guard lock(mu_);
      ++in_handler_;
      max_in_handler_ = std::max(max_in_handler_, in_handler_);
      origins_.push_back(std::move(origin));
      threads_.push_back(std::this_thread::get_id());
      jobs_.emplace_back(std::move(chunk), std::move(ticket));
    }
    cv_.notify_all();
  }

  std::vector<std::size_t> chunk_rows() const {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> out;
    for (const auto& c : chunks_) out.push_back(rows_in(c));
    return out;
  }
  std::vector<decode::AnyDecoded> take_chunks() {
    std::lock_guard lock(mu_);
    return std::move(chunks_);
  }
  // Where each delivered chunk came from, in the order of delivery.
  std::vector<ChunkOrigin> origins() const {
    std::lock_guard lock(mu_);
    return origins_;
  }
  // The thread each chunk was delivered from (its stream's body), in the order of delivery.
  std::vector<std::thread::id> delivering_threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  std::size_t max_overlap() const {
    std::lock_guard lock(mu_);
    return max_in_handler_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  // Waits until the handler has returned for `n` chunks (or a second has passed).
  void wait_for_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return calls_ >= n; });
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop.stop_requested() || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto [chunk, ticket] = std::move(jobs_.front());
      jobs_.pop_front();
      if (!ticket->wanted()) {
        ++dropped_;
        --in_handler_;
        continue;
      }
      const std::size_t index = chunks_.size();
      lock.unlock();
      const ChunkAnswer answer = handler_ ? handler_(chunk, index) : ChunkAnswer::Continue;
      lock.lock();
      chunks_.push_back(std::move(chunk));
      --in_handler_;
      ++calls_;
      lock.unlock();
      cv_.notify_all();
      ticket->answer(answer);
    }
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<decode::AnyDecoded, std::shared_ptr<ChunkTicket>>> jobs_;
  std::vector<decode::AnyDecoded> chunks_;
  std::vector<ChunkOrigin> origins_;
  std::vector<std::thread::id> threads_;
  std::size_t in_handler_ = 0, max_in_handler_ = 0, dropped_ = 0, calls_ = 0;
  std::jthread worker_;
};

Result<StreamDone> run_stream(testing::DravoqFixture& f, endpoints::RequestBuilder request,
                              const std::shared_ptr<RecordingRunner>& runner) {
  return runtime::block_on(chunk_stream_call(f.client(), std::move(request), runner));
}

void no_sharding(config::Config& c) { c.market_data.bulk_fetch = config::BulkFetch::Off; }

// A request of the endpoint with every required parameter given.
endpoints::RequestBuilder request_for(const EndpointSpec& e) {
  std::vector<endpoints::ParamValue> required;
  for (const auto& u : e.params) {
    if (u.presence != endpoints::Presence::Required) continue;
    switch (u.param) {
      case endpoints::Param::Symbols:
        required.emplace_back(std::vector<std::string>{"AAPL"});
        break;
      case endpoints::Param::Right:
        required.emplace_back(std::string("call"));
        break;
      case endpoints::Param::Strike:
        required.emplace_back(std::string("150"));
        break;
      case endpoints::Param::TimeOfDay:
        required.emplace_back(std::string("10:00"));
        break;
      case endpoints::Param::Expiration:
      case endpoints::Param::Date:
      case endpoints::Param::StartDate:
        required.emplace_back(std::string("20240102"));
        break;
      case endpoints::Param::EndDate:
        required.emplace_back(std::string("20240105"));
        break;
      default:
        required.emplace_back(std::string("AAPL"));
    }
  }
  return endpoints::RequestBuilder(e, std::move(required));
}

TEST(ChunkStream, EveryStreamableEndpointSendsTheBufferedRequestAndHandsOnItsChunks) {
  testing::DravoqFixture f(2, no_sharding);
  std::size_t streamable = 0;
  for (const EndpointSpec& e : endpoints::kEndpoints) {
    if (!e.streamable) continue;
    SCOPED_TRACE(std::string(e.name));
    ++streamable;
    const bool contract = e.has(endpoints::Param::Expiration);
    const json table = testing::synthetic_table(e.tick, testing::synthetic_rows(5), contract);
    const json call = json::array({{{"table", table}, {"chunk_rows", 2}, {"zstd", true}}});
    f.command({{"cmd", "reset"}});
    f.script(std::string(e.method()), json::array({call, call}));

    auto buffered = runtime::block_on(buffered_call(f.client(), request_for(e)));
    ASSERT_TRUE(buffered.has_value()) << buffered.error().display();
    auto runner = std::make_shared<RecordingRunner>();
    auto streamed = run_stream(f, request_for(e), runner);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().display();

    EXPECT_EQ(runner->chunk_rows(), (std::vector<std::size_t>{2, 2, 1}));
    auto chunks = runner->take_chunks();
    for (const auto& c : chunks) EXPECT_EQ(c.index(), static_cast<std::size_t>(e.tick));
    // The chunks' rows joined in arrival order are the buffered call's rows.
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          T all;
          for (const auto& c : chunks) {
            const auto& t = std::get<T>(c);
            all.rows.insert(all.rows.end(), t.rows.begin(), t.rows.end());
          }
          EXPECT_TRUE(all.rows == want.rows);
        },
        *buffered);
    const json reqs = f.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["body"], reqs[0]["body"]);
    EXPECT_EQ(reqs[1]["method"], std::string(e.method()));
  }
  EXPECT_EQ(streamable, 32u);
  expect_all_returned(f);
}

const EndpointSpec& trade() { return *endpoints::find_endpoint("stock_history_trade"); }

endpoints::RequestBuilder trade_request(std::uint64_t timeout_ms = 20000) {
  endpoints::RequestBuilder b(
      trade(), {std::string("AAPL"), std::string("20240102"), std::string("20240102")});
  b.set_timeout_ms(timeout_ms);
  return b;
}

json trade_rows(std::size_t n, std::size_t chunk_rows = 1) {
  return {{"table", testing::synthetic_table(decode::TickKind::Trade, n)},
          {"chunk_rows", chunk_rows}};
}

TEST(ChunkStream, HandlerAnswersAndEmptyResponses) {
  testing::DravoqFixture f(2, no_sharding);
  {
    SCOPED_TRACE("no chunk: the handler is never called");
    f.script("GetStockHistoryTrade", json::array({json::array()}));
    auto runner = std::make_shared<RecordingRunner>();
    ASSERT_TRUE(run_stream(f, trade_request(), runner).has_value());
    EXPECT_TRUE(runner->chunk_rows().empty());
  }
  {
    SCOPED_TRACE("a chunk without rows is handed on empty");
    f.script("GetStockHistoryTrade", json::array({json::array({trade_rows(0)})}));
    auto runner = std::make_shared<RecordingRunner>();
    ASSERT_TRUE(run_stream(f, trade_request(), runner).has_value());
    EXPECT_EQ(runner->chunk_rows(), std::vector<std::size_t>{0});
  }
  {
    SCOPED_TRACE("Stop on the second chunk: success, nothing after, the stream is cancelled");
    f.command({{"cmd", "reset"}});
    f.script("GetStockHistoryTrade", json::array({json::array({trade_rows(3), {{"hang", true}}})}));
    auto runner = std::make_shared<RecordingRunner>([](const auto&, std::size_t i) {
      return i == 1 ? ChunkAnswer::Stop : ChunkAnswer::Continue;
    });
    ASSERT_TRUE(run_stream(f, trade_request(), runner).has_value());
    EXPECT_EQ(runner->chunk_rows(), (std::vector<std::size_t>{1, 1}));
    for (int i = 0; i < 100 && f.command({{"cmd", "cancelled"}})["cancelled"] != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.command({{"cmd", "cancelled"}})["cancelled"], 1);
    EXPECT_EQ(f.requests().size(), 1u);
  }
  expect_all_returned(f);
}

// A runner that throws instead of taking a chunk (the Python one could not start a thread for
// it) ends the call with that fault, everything given back, and the next call works.
TEST(ChunkStream, ARunnerThatThrowsEndsTheCallWithItsFault) {
  struct Refusing final : ChunkRunner {
    void deliver(decode::AnyDecoded, ChunkOrigin, std::shared_ptr<ChunkTicket>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  };
  testing::DravoqFixture f(2, no_sharding);
  f.script("GetStockHistoryTrade",
           json::array({json::array({trade_rows(3)}), json::array({trade_rows(3)})}));
  std::string fault;
  try {
    (void)runtime::block_on(
        chunk_stream_call(f.client(), trade_request(), std::make_shared<Refusing>()));
  } catch (const std::runtime_error& e) {
    fault = e.what();
  }
  EXPECT_NE(fault.find("Resource temporarily unavailable"), std::string::npos) << fault;
  expect_all_returned(f);
  auto runner = std::make_shared<RecordingRunner>();
  ASSERT_TRUE(run_stream(f, trade_request(), runner).has_value());
  EXPECT_EQ(runner->chunk_rows(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(ChunkStream, NextMessageIsReadOnlyAfterTheHandlerAnswered) {
  testing::DravoqFixture f(1, [](config::Config& cfg) {
    no_sharding(cfg);
    cfg.market_data.stream_window_size_kb = 64;
    cfg.market_data.connection_window_size_kb = 64;
  });
  // Chunks larger than a tenth of the windows: the fake can run no further ahead than they
  // allow while the handler holds the first chunk.
  constexpr std::size_t kChunks = 30;
  f.script("GetStockHistoryTrade", json::array({json::array({trade_rows(kChunks * 400, 400)})}));
  std::atomic<int> sent_while_blocked{-1};
  auto runner = std::make_shared<RecordingRunner>([&](const auto&, std::size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      sent_while_blocked = f.command({{"cmd", "sent"}})["sent"].get<int>();
    }
    return ChunkAnswer::Continue;
  });
  ASSERT_TRUE(run_stream(f, trade_request(), runner).has_value());
  EXPECT_EQ(runner->chunk_rows().size(), kChunks);
  EXPECT_GT(sent_while_blocked.load(), 0);
  EXPECT_LT(sent_while_blocked.load(), 10);
}

TEST(ChunkStream, RetriesAndRestartsOnlyBeforeRowsWereDelivered) {
  struct Case {
    const char* name;
    json calls;
    std::vector<std::size_t> seen;  // rows per handed-on chunk
    std::optional<int> status;      // the error's gRPC status, none for success
    std::size_t requests;
    int logins;
  };
  const json chunk_then = trade_rows(1);
  const std::vector<Case> cases = {
      {"transient before rows: retried",
       json::array({json::array({{{"status", 14}}}), json::array({trade_rows(2)})}),
       {1, 1},
       std::nullopt,
       2,
       0},
      {"transient after rows: returned",
       json::array({json::array({chunk_then, {{"status", 14}}}), json::array({trade_rows(2)})}),
       {1},
       14,
       1,
       0},
      {"unauthenticated after empty chunks: one login, restart from chunk zero",
       json::array({json::array({trade_rows(0), {{"status", 16}}}), json::array({trade_rows(2)})}),
       {0, 1, 1},
       std::nullopt,
       2,
       1},
      {"unauthenticated after rows: returned",
       json::array({json::array({chunk_then, {{"status", 16}}}), json::array({trade_rows(2)})}),
       {1},
       16,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DravoqFixture f(1, [](config::Config& cfg) {
      no_sharding(cfg);
      cfg.retry.initial_delay = std::chrono::milliseconds(1);
      cfg.retry.jitter = false;
    });
    const int logins = f.logins();
    f.script("GetStockHistoryTrade", c.calls);
    auto runner = std::make_shared<RecordingRunner>();
    auto r = run_stream(f, trade_request(), runner);
    if (c.status) {
      ASSERT_FALSE(r.has_value());
      const auto* g = r.error().get<Error::Grpc>();
      ASSERT_NE(g, nullptr) << r.error().display();
      EXPECT_EQ(g->code, *c.status);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    EXPECT_EQ(runner->chunk_rows(), c.seen);
    EXPECT_EQ(f.requests().size(), c.requests);
    EXPECT_EQ(f.logins() - logins, c.logins);
    expect_all_returned(f);
  }
}

TEST(ChunkStream, HeaderDriftEndsTheCallAfterTheEarlierChunks) {
  testing::DravoqFixture f(1, no_sharding);
  json drifted = testing::synthetic_table(decode::TickKind::Trade, 1);
  drifted["headers"][0] = "renamed";
  f.script("GetStockHistoryTrade",
           json::array({json::array({trade_rows(2), {{"table", drifted}}})}));
  auto runner = std::make_shared<RecordingRunner>();
  auto r = run_stream(f, trade_request(), runner);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<Error::Decode>(), nullptr) << r.error().display();
  EXPECT_EQ(runner->chunk_rows(), (std::vector<std::size_t>{1, 1}));
}

std::string field(const obs::Event& e, std::string_view name) {
  for (const auto& [n, v] : e.fields)
    if (n == name) return v;
  return "<absent>";
}

// The bands of a sharded pull and the band each request of the fake belongs to.
struct Sharded {
  std::vector<shard::ShardBand> bands;
};

Sharded plan_of(const endpoints::RequestBuilder& req, std::size_t pool) {
  auto prepared = endpoints::prepare(req);
  auto plan = shard::plan_shards(req.endpoint(), shard::shard_request(*prepared),
                                 shard::PlannerSettings{true, std::nullopt, pool, false});
  return {plan ? *plan : std::vector<shard::ShardBand>{}};
}

TEST(ChunkStream, ShardedPullsFoldTheirBands) {
  struct Case {
    const char* name;
    std::function<json(std::size_t)> band_call;  // the steps of band i
    std::string error;                           // display text, empty for success
  };
  const json rows = trade_rows(2);
  const json not_found = {{"status", 5}, {"message", "no data"}};
  const json denied = {{"status", 7}, {"message", "denied"}};
  const std::vector<Case> cases = {
      {"NotFound bands fold when others have rows",
       [&](std::size_t i) { return i == 0 ? json::array({not_found}) : json::array({rows}); }, ""},
      {"every band NotFound: NotFound", [&](std::size_t) { return json::array({not_found}); },
       "gRPC status NotFound: no data"},
      {"a failed band after rows elsewhere: its window",
       [&](std::size_t i) { return i == 1 ? json::array({denied}) : json::array({rows}); },
       "partial shard fetch: 1 band window(s) failed; re-pull: "},
      {"failures without rows: the failure itself",
       [&](std::size_t i) { return i == 1 ? json::array({denied}) : json::array({not_found}); },
       "gRPC status PermissionDenied: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DravoqFixture f(4);
    auto req = testing::sharded_trade_request();
    const Sharded s = plan_of(req, 4);
    ASSERT_GT(s.bands.size(), 2u);
    for (std::size_t i = 0; i < s.bands.size(); ++i) {
      f.command({{"cmd", "script"},
                 {"method", "GetStockHistoryTrade"},
                 {"match", json::array({s.bands[i].start})},
                 {"calls", json::array({c.band_call(i)})}});
    }
    // A slow handler: overlapping calls would show.
    auto runner = std::make_shared<RecordingRunner>([](const auto&, std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return ChunkAnswer::Continue;
    });
    auto r = run_stream(f, req, runner);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
      if (const auto* p = r.error().get<Error::PartialShardFetch>()) {
        ASSERT_EQ(p->failed.size(), 1u);
        EXPECT_EQ(p->failed[0].start, s.bands[1].start);
      }
    }
    EXPECT_LE(runner->max_overlap(), 1u);
    EXPECT_EQ(f.requests().size(), s.bands.size());
    expect_all_returned(f);
  }
}

// A file that has no name, so that nothing is left behind.
int anonymous_file() {
  const char* dir = std::getenv("TMPDIR");
  return ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Each chunk names its band of the plan and its stream's headers (a single stream: band 0 of 1),
// and the chunks of a banded pull, spilled as they arrive, come back as the buffered pull's rows.
TEST(ChunkStream, ChunksNameTheirBandAndComeBackInTheBufferedOrder) {
  testing::DravoqFixture f(4);
  auto req = testing::sharded_trade_request();
  const Sharded s = plan_of(req, 4);
  ASSERT_GT(s.bands.size(), 2u);
  json headers;
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    // Band i's ids start at 1000 (i + 1); its strikes fall and rise, so the merge reorders them.
    std::vector<testing::SyntheticRow> rows;
    for (std::int64_t k = 0; k < 7; ++k) {
      rows.push_back({static_cast<std::int64_t>(1000 * (i + 1)) + k,
                      {20240119, static_cast<std::int32_t>(100 + (k * 3) % 5), k % 2 ? 'P' : 'C'}});
    }
    const json table = testing::synthetic_table(decode::TickKind::Trade, rows);
    headers = table["headers"];
    const json call = json::array({{{"table", table}, {"chunk_rows", 2}}});
    f.command({{"cmd", "script"},
               {"method", "GetStockHistoryTrade"},
               {"match", json::array({s.bands[i].start})},
               {"calls", json::array({call, call})}});
  }
  auto buffered = runtime::block_on(buffered_call(f.client(), req));
  ASSERT_TRUE(buffered.has_value()) << buffered.error().display();
  auto runner = std::make_shared<RecordingRunner>();
  auto r = run_stream(f, req, runner);
  ASSERT_TRUE(r.has_value()) << r.error().display();

  const auto origins = runner->origins();
  auto chunks = runner->take_chunks();
  ASSERT_EQ(origins.size(), chunks.size());
  auto spill = shard::make_band_spill(decode::TickKind::Trade, anonymous_file());
  ASSERT_TRUE(spill) << spill.error().display();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    EXPECT_EQ(origins[c].bands, s.bands.size());
    EXPECT_EQ(json(origins[c].headers), headers);
    for (const auto& row : std::get<decode::DecodedTicks<decode::TradeTick>>(chunks[c]).rows) {
      EXPECT_EQ((row.ms_of_day - 1) / 100 / 1000 - 1, static_cast<std::int32_t>(origins[c].band));
    }
    ASSERT_TRUE((*spill)->add(std::move(chunks[c]), origins[c]));
  }
  decode::DecodedTicks<decode::TradeTick> back;
  for (;;) {
    auto next = (*spill)->next(3);
    ASSERT_TRUE(next) << next.error().display();
    if (!*next) break;
    const auto& part = std::get<decode::DecodedTicks<decode::TradeTick>>(**next);
    back.rows.insert(back.rows.end(), part.rows.begin(), part.rows.end());
    EXPECT_EQ(part.columns.columns,
              std::get<decode::DecodedTicks<decode::TradeTick>>(*buffered).columns.columns);
  }
  const auto& want = std::get<decode::DecodedTicks<decode::TradeTick>>(*buffered);
  ASSERT_EQ(back.rows.size(), 7 * s.bands.size());
  EXPECT_TRUE(back.rows == want.rows);

  testing::DravoqFixture single(2, no_sharding);
  single.script("GetStockHistoryTrade", json::array({json::array({trade_rows(3)})}));
  auto one = std::make_shared<RecordingRunner>();
  ASSERT_TRUE(run_stream(single, trade_request(), one).has_value());
  ASSERT_EQ(one->origins().size(), 3u);
  for (const auto& o : one->origins()) {
    EXPECT_EQ(o.band, 0u);
    EXPECT_EQ(o.bands, 1u);
  }
  expect_all_returned(f);
}

// The thread that runs the worker's context `ctx`.
std::thread::id thread_of(asio::io_context& ctx) {
  std::promise<std::thread::id> id;
  asio::post(ctx, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// A stream's body runs on the worker its channel's connection lives on, and bands no more than the
// channels (themselves no more than the workers) run on as many workers: each band's chunks come
// from one thread, its channel's, and no two bands share one. Every band holds its stream open
// after its first chunk until all have delivered one, so that each leases a channel of its own.
TEST(ChunkStream, EachBandIsReadOnItsChannelsWorkerApartFromTheOthers) {
  ASSERT_TRUE(runtime::shutdown().has_value());
  ASSERT_TRUE(runtime::ensure(6).has_value());
  testing::DravoqFixture f(4);
  auto req = testing::sharded_trade_request();
  const Sharded s = plan_of(req, 4);
  ASSERT_GT(s.bands.size(), 1u);
  ASSERT_LE(s.bands.size(), 4u);
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    f.command({{"cmd", "script"},
               {"method", "GetStockHistoryTrade"},
               {"match", json::array({s.bands[i].start})},
               {"calls", json::array({json::array(
                             {trade_rows(1), {{"hold", "all"}}, trade_rows(1)})})}});
  }
  std::set<std::thread::id> homes;
  for (std::size_t i = 0; i < f.client().pool().size(); ++i) {
    homes.insert(thread_of(f.client().pool().channel(i).channel->home()));
  }
  EXPECT_EQ(homes.size(), f.client().pool().size()) << "each channel on a worker of its own";
  auto runner = std::make_shared<RecordingRunner>();
  auto call = async::spawn_call(chunk_stream_call(f.client(), req, runner));
  const auto bands_seen = [&] {
    std::set<std::size_t> seen;
    for (const auto& o : runner->origins()) seen.insert(o.band);
    return seen.size();
  };
  EXPECT_TRUE(testing::eventually([&] { return bands_seen() == s.bands.size(); }))
      << "every band delivered before the holds end: " << bands_seen();
  f.command({{"cmd", "let_go"}, {"name", "all"}});
  auto r = call.take();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().display();

  const auto origins = runner->origins();
  const auto threads = runner->delivering_threads();
  ASSERT_EQ(origins.size(), 2 * s.bands.size());
  std::map<std::size_t, std::set<std::thread::id>> by_band;
  for (std::size_t c = 0; c < origins.size(); ++c) by_band[origins[c].band].insert(threads[c]);
  std::set<std::thread::id> used;
  for (const auto& [band, ts] : by_band) {
    SCOPED_TRACE("band " + std::to_string(band));
    ASSERT_EQ(ts.size(), 1u) << "one thread for the band's stream";
    EXPECT_TRUE(homes.contains(*ts.begin())) << "its channel's worker";
    used.insert(*ts.begin());
  }
  EXPECT_EQ(used.size(), s.bands.size()) << "no two bands on one worker";
  expect_all_returned(f);
}

// Every band streams at once. The first band to ask gets rows, the others a transient failure;
// the handler answers the first chunk with Stop only once every other band waits out its backoff,
// which is longer than the call's deadline, so that only the stop can end those waits. Each band
// has then asked once before the stop, whatever the timing: a request beyond those was made after
// it.
TEST(ChunkStream, AStopEndsEveryBand) {
  testing::DravoqFixture f(4, [](config::Config& cfg) {
    cfg.retry.initial_delay = std::chrono::seconds(60);
    cfg.retry.max_delay = std::chrono::seconds(60);
    cfg.retry.jitter = false;
  });
  auto req = testing::sharded_trade_request();
  const Sharded s = plan_of(req, 4);
  ASSERT_GT(s.bands.size(), 2u);
  ASSERT_LE(s.bands.size(), f.client().semaphore().capacity());
  f.script("GetStockHistoryTrade",
           json::array({json::array({trade_rows(3)}), json::array({{{"status", 14}}})}));
  testing::LogCapture logs;
  const auto backing_off = [&] {
    return logs.with_message("transient gRPC error \u2014 retrying with backoff").size();
  };
  std::atomic<bool> others_backing_off{false};
  auto runner = std::make_shared<RecordingRunner>([&](const auto&, std::size_t) {
    for (int i = 0; i < 1000 && backing_off() < s.bands.size() - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    others_backing_off = backing_off() == s.bands.size() - 1;
    return ChunkAnswer::Stop;
  });
  ASSERT_TRUE(run_stream(f, req, runner).has_value());
  EXPECT_TRUE(others_backing_off) << "bands in their backoff at the stop: " << backing_off();
  EXPECT_EQ(runner->chunk_rows().size(), 1u);
  EXPECT_EQ(f.requests().size(), s.bands.size());
  std::multiset<std::string> ends;
  for (const auto& e : logs.with_message("shard band finished")) {
    ends.insert(field(e, "delivered") + "/" + field(e, "ok"));
  }
  std::multiset<std::string> want{"true/true"};
  for (std::size_t i = 1; i < s.bands.size(); ++i) want.insert("false/true");
  EXPECT_EQ(ends, want);
  expect_all_returned(f);
}

TEST(ChunkStream, DeadlinesAndDateChecks) {
  testing::DravoqFixture f(1, no_sharding);
  {
    SCOPED_TRACE("the deadline fires while the handler runs: no further call");
    f.script("GetStockHistoryTrade", json::array({json::array({trade_rows(3)})}));
    // The handler holds its chunk until the call has ended, so the deadline needs only to be
    // long enough for the first chunk to arrive on a loaded machine.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_shared<RecordingRunner>([released](const auto&, std::size_t) {
      for (int i = 0; i < 1000 && !released->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ChunkAnswer::Continue;
    });
    auto r = run_stream(f, trade_request(1000), runner);
    released->store(true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Request deadline exceeded after 1000 ms");
    expect_all_returned(f);
    runner->wait_for_calls(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runner->chunk_rows().size(), 1u);
  }
  {
    SCOPED_TRACE("timeout_ms 0: no deadline");
    f.script("GetStockHistoryTrade",
             json::array({json::array({{{"delay_ms", 300}}, trade_rows(1)})}));
    auto runner = std::make_shared<RecordingRunner>();
    ASSERT_TRUE(run_stream(f, trade_request(0), runner).has_value());
    EXPECT_EQ(runner->chunk_rows().size(), 1u);
  }
  {
    SCOPED_TRACE("a bad date is refused before anything is sent");
    f.command({{"cmd", "reset"}});
    endpoints::RequestBuilder b(
        *endpoints::find_endpoint("stock_history_eod"),
        {std::string("AAPL"), std::string("2024/01/02"), std::string("20240102")});
    auto runner = std::make_shared<RecordingRunner>();
    auto r = run_stream(f, std::move(b), runner);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("'start_date' must be"), std::string::npos);
    EXPECT_TRUE(f.requests().empty());
  }
}

TEST(ChunkStream, ReportsItsRequestRestartAndBands) {
  {
    SCOPED_TRACE("a single stream restarted after a session refresh");
    testing::DravoqFixture f(1, no_sharding);
    f.script("GetStockHistoryTrade",
             json::array({json::array({{{"status", 16}}}), json::array({trade_rows(1)})}));
    testing::LogCapture logs;
    ASSERT_TRUE(run_stream(f, trade_request(), std::make_shared<RecordingRunner>()).has_value());
    const auto opened = logs.with_message("gRPC streaming request");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(field(opened[0], "endpoint"), "stock_history_trade");
    const auto restarts =
        logs.with_message("session refresh during stream \u2014 restarting from chunk zero");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].level, obs::Level::Warn);
    EXPECT_EQ(restarts[0].target, "velqor::dravoq::macros");
    EXPECT_EQ(field(restarts[0], "endpoint"), "\"stock_history_trade\"");
    EXPECT_EQ(field(restarts[0], "attempt"), "1");
  }
  {
    SCOPED_TRACE("every band reports its end; a failed one its window");
    testing::DravoqFixture f(4);
    auto req = testing::sharded_trade_request();
    const Sharded s = plan_of(req, 4);
    for (std::size_t i = 0; i < s.bands.size(); ++i) {
      const json call = i == 0 ? json::array({{{"status", 7}}}) : json::array({trade_rows(1)});
      f.command({{"cmd", "script"},
                 {"method", "GetStockHistoryTrade"},
                 {"match", json::array({s.bands[i].start})},
                 {"calls", json::array({call})}});
    }
    testing::LogCapture logs;
    ASSERT_FALSE(run_stream(f, req, std::make_shared<RecordingRunner>()).has_value());
    std::multiset<std::string> ends;
    for (const auto& e : logs.with_message("shard band finished")) {
      EXPECT_EQ(e.target, "velqor::dravoq::endpoints");
      ends.insert(field(e, "delivered") + "/" + field(e, "ok"));
    }
    std::multiset<std::string> want{"false/false"};
    for (std::size_t i = 1; i < s.bands.size(); ++i) want.insert("true/true");
    EXPECT_EQ(ends, want);
    const auto failed =
        logs.with_message("shard band failed terminally; sibling bands drain to completion");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, obs::Level::Warn);
    EXPECT_EQ(field(failed[0], "band"), shard::debug_text(s.bands[0]));
  }
}

}  // namespace
}  // namespace velqor::dravoq

namespace velqor::dravoq {
namespace {

// The band's span as a sink that follows each thread's entered spans sees it: everything a band
// and the steps it awaits report (its retries, its restart, its end) lies inside its own span,
// while what the call and its driver report lies outside every band's; and the fields of those
// reports read as the service's events are written (texts quoted, numbers in decimal, the error
// as its display text).
TEST(ChunkStream, EveryStepOfABandRunsInsideItsSpan) {
  testing::DravoqFixture f(4);
  auto req = testing::sharded_trade_request();
  const Sharded s = plan_of(req, 4);
  ASSERT_EQ(s.bands.size(), 4u);
  const json calls[] = {
      // a transient failure with a retry hint above the backoff (the hint is capped at the
      // fixture's 20 ms), then rows
      json::array({json::array({{{"status", 14}, {"message", "busy"}, {"retry_after_ms", 300}}}),
                   json::array({trade_rows(2)})}),
      // an expired session, then rows
      json::array({json::array({{{"status", 16}, {"message", "expired"}}}),
                   json::array({trade_rows(1)})}),
      // a band that waits before it answers
      json::array({json::array({{{"delay_ms", 300}}, trade_rows(3, 1)})}),
      json::array({json::array({trade_rows(1)})}),
  };
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    f.command({{"cmd", "script"},
               {"method", "GetStockHistoryTrade"},
               {"match", json::array({s.bands[i].start})},
               {"calls", calls[i]}});
  }
  testing::LogCapture logs;
  ASSERT_TRUE(run_stream(f, req, std::make_shared<RecordingRunner>()).has_value());
  EXPECT_TRUE(logs.spans_balanced());

  // The band whose span an event lies in: its index, or -1 outside every band's span.
  auto band_of = [&](const testing::LogCapture::InSpans& e) -> int {
    int found = -1;
    for (const auto& span : e.spans) {
      if (span.name != "shard_band") continue;
      for (std::size_t i = 0; i < s.bands.size(); ++i) {
        if (span.fields.front().second == text::quoted(s.bands[i].start)) found = int(i);
      }
    }
    return found;
  };
  std::map<std::string, std::vector<int>> where;
  std::map<std::string, obs::Fields> fields;
  for (const auto& e : logs.events_in_spans()) {
    where[e.event.message].push_back(band_of(e));
    fields[e.event.message] = e.event.fields;
  }
  const std::string retry = "transient gRPC error \u2014 retrying with backoff";
  const std::string hint = "raising retry delay to server-supplied RetryInfo hint";
  const std::string restart = "session refresh during stream \u2014 restarting from chunk zero";
  EXPECT_EQ(where[hint], std::vector<int>{0});
  EXPECT_EQ(where[retry], std::vector<int>{0});
  EXPECT_EQ(where[restart], std::vector<int>{1});
  std::vector<int> finished = where["shard band finished"];
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(where["gRPC streaming request"], std::vector<int>{-1});

  EXPECT_EQ(fields[hint],
            (obs::Fields{{"endpoint", "\"stock_history_trade\""}, {"hint_ms", "20"}}));
  EXPECT_EQ(fields[retry], (obs::Fields{{"endpoint", "\"stock_history_trade\""},
                                        {"attempt", "1"},
                                        {"delay_ms", "20"},
                                        {"error", "gRPC status Unavailable: busy"}}));
  EXPECT_EQ(fields[restart], (obs::Fields{{"endpoint", "\"stock_history_trade\""},
                                          {"attempt", "1"},
                                          {"error", "gRPC status Unauthenticated: expired"}}));

  // A band is entered at each of its steps, not once: the waiting band more than once.
  std::map<std::uint64_t, int> entries;
  for (const auto& [phase, span] : logs.spans()) {
    if (span.name == "shard_band" && phase == obs::SpanPhase::Enter) ++entries[span.id];
  }
  ASSERT_EQ(entries.size(), s.bands.size());
  for (const auto& [id, n] : entries) EXPECT_GT(n, 1) << "span " << id;
}

// A band that fails is told when it ends, while a slower sibling still streams, not when the last
// band is done.
TEST(ChunkStream, AFailedBandIsToldWhileItsSiblingsRun) {
  testing::DravoqFixture f(4);
  auto req = testing::sharded_trade_request();
  const Sharded s = plan_of(req, 4);
  ASSERT_EQ(s.bands.size(), 4u);
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    const json call = i == 1 ? json::array({{{"status", 7}, {"message", "no plan"}}})
                             : json::array({{{"delay_ms", i == 3 ? 1500 : 0}}, trade_rows(1)});
    f.command({{"cmd", "script"},
               {"method", "GetStockHistoryTrade"},
               {"match", json::array({s.bands[i].start})},
               {"calls", json::array({call})}});
  }
  testing::LogCapture logs;
  auto r = run_stream(f, req, std::make_shared<RecordingRunner>());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("partial shard fetch"), std::string::npos)
      << r.error().display();
  // In the order the events came: the failed band's end, its warning, and only then the slow
  // band's end, the last of the bands.
  std::vector<std::string> order;
  for (const auto& e : logs.events()) {
    if (e.message == "shard band finished") {
      order.push_back(field(e, "ok") == "false" ? "failed band ended" : "band ended");
    } else if (e.message == "shard band failed terminally; sibling bands drain to completion") {
      order.push_back("warning");
      EXPECT_EQ(field(e, "band"), shard::debug_text(s.bands[1]));
      EXPECT_EQ(field(e, "error"), "gRPC status PermissionDenied: no plan");
    }
  }
  const auto at = [&](std::string_view what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  ASSERT_EQ(order.size(), 5u) << ::testing::PrintToString(order);
  EXPECT_LT(at("failed band ended"), at("warning")) << ::testing::PrintToString(order);
  EXPECT_EQ(order.back(), "band ended") << ::testing::PrintToString(order);
}

// A handler that forks, whose child then lets go of its ticket (answers it, or drops the last
// reference to it unanswered), leaves the parent's call alone in the child: the call's hand-off
// posts to the parent's runtime, whose locks the child may have inherited held. Here threads that
// post to the runtime all the time hold its scheduler's lock at most forks. The call has no
// deadline: it is held across every fork, which takes as long as the machine makes it, and its
// end is waited for from the answer instead.
TEST(ChunkStream, AForkedChildLeavesTheParentsTicketAlone) {
  // Holds the first chunk's ticket for the test; answers the others at once.
  struct Holding final : ChunkRunner {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<ChunkTicket> first;
    bool got_first = false;
    void deliver(decode::AnyDecoded, ChunkOrigin, std::shared_ptr<ChunkTicket> ticket) override {
      std::lock_guard lock(mu);
      if (got_first) {
        ticket->answer(ChunkAnswer::Continue);
        return;
      }
      first = std::move(ticket);
      got_first = true;
      cv.notify_all();
    }
  };
  testing::DravoqFixture f(1, no_sharding);
  f.script("GetStockHistoryTrade", json::array({json::array({trade_rows(3)})}));
  auto runner = std::make_shared<Holding>();
  auto call = async::spawn_call(chunk_stream_call(f.client(), trade_request(0), runner));
  {
    std::unique_lock lock(runner->mu);
    ASSERT_TRUE(
        runner->cv.wait_for(lock, std::chrono::seconds(10), [&] { return runner->got_first; }));
  }
  std::atomic<bool> posting{true};
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; ++i) {
    posters.emplace_back([&] {
      auto& io = runtime::io_context();
      while (posting.load(std::memory_order_relaxed)) asio::post(io, [] {});
    });
  }
  // The children are forked one after another without waiting for those before them to end,
  // since nothing of the library needs that; each must end within its bound from its fork.
  constexpr int kForks = 200;
  constexpr auto kChildBound = std::chrono::seconds(2);
  struct Child {
    pid_t pid;
    std::chrono::steady_clock::time_point forked;
  };
  std::vector<Child> children;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (i % 2 == 0) runner->first->answer(ChunkAnswer::Continue);
      runner->first.reset();  // the last reference: the ticket is destroyed here
      ::_exit(0);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork failed: " << std::strerror(errno);
      break;
    }
    children.push_back({pid, std::chrono::steady_clock::now()});
  }
  int ended = 0;
  for (const Child& c : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(c.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < c.forked + kChildBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++ended;
    }
  }
  posting = false;
  for (auto& t : posters) t.join();
  EXPECT_EQ(ended, kForks) << "children that hung or failed: " << kForks - ended;
  runner->first->answer(ChunkAnswer::Continue);
  const bool ended_once_answered = call.wait_for(std::chrono::seconds(20));
  if (!ended_once_answered) call.cancel();
  auto out = call.take();
  ASSERT_TRUE(ended_once_answered) << "the call had not ended 20 s after its ticket was answered";
  ASSERT_TRUE(out.has_value()) << async::describe(out.error());
  EXPECT_TRUE(out->has_value()) << out->error().display();
  expect_all_returned(f);
}

}  // namespace
}  // namespace velqor::dravoq
