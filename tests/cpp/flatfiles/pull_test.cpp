// Whole pulls against the fake flat-file servers over TLS: every served dataset in both forms,
// the retry ladder, stalls and keep-alives, the key pins, and the guarantee that a failed or
// cancelled pull leaves neither a partial file nor a damaged older one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <thread>

#include "core/async/spawn_call.hpp"
#include "core/flatfiles/calls.hpp"
#include "core/util/text.hpp"
#include "tests/cpp/flatfiles/flatfile_fixture.hpp"
#include "tests/cpp/support/eventually.hpp"

namespace velqor::flatfiles::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One dataset under two spellings: the enumerators go to the calls under test, the names to the
// Python builder and the traces. Both must mean the same dataset, or the blob would be read as the
// wrong kind.
struct Dataset {
  FlatFileSecType sec;
  FlatFileReqType req;
  const char* sec_name;
  const char* req_name;
};

// Tests below pick entries by position: 0 is the option EOD dataset and 3 the stock EOD one.
// Reordering the table changes what they pull.
constexpr Dataset kServed[] = {
    {FlatFileSecType::Option, FlatFileReqType::Eod, "OPTION", "EOD"},
    {FlatFileSecType::Option, FlatFileReqType::OpenInterest, "OPTION", "OPEN_INTEREST"},
    {FlatFileSecType::Option, FlatFileReqType::TradeQuote, "OPTION", "TRADE_QUOTE"},
    {FlatFileSecType::Stock, FlatFileReqType::Eod, "STOCK", "EOD"},
    {FlatFileSecType::Stock, FlatFileReqType::TradeQuote, "STOCK", "TRADE_QUOTE"},
};

// Starts the coroutine and blocks until its outcome is there. Two layers of failure are kept
// apart: a call that ended abnormally throws and so fails the test, while an ordinary error comes
// back in the Result for the test to inspect.
template <class T>
Result<T> run(asio::awaitable<Result<T>> body) {
  auto outcome = async::spawn_call(std::move(body)).take();
  if (!outcome) throw std::runtime_error("the pull ended abnormally: " + describe(outcome.error()));
  return std::move(*outcome);
}

// Pulls to a file in two steps: the request hands back a staged result, then publish() puts it in
// place and can fail on its own. The returned path is the staged target, which can differ from
// `path` by an added extension.
Result<std::filesystem::path> to_path(const config::Config& c, const Dataset& d,
                                      const fs::path& path, FlatFileFormat format,
                                      DownloadHooks hooks = {}, std::string date = "20240102") {
  auto staged = run(flatfile_request_to_path(user(), c, d.sec, d.req, std::move(date), path,
                                             format, std::move(hooks)));
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (Status s = staged->publish(); !s) return std::unexpected(std::move(s.error()));
  return staged->target();
}

// The in-memory form of the same request: the rows are returned decoded and there is nothing to
// publish.
Result<FlatFileRows> rows(const config::Config& c, const Dataset& d, DownloadHooks hooks = {},
                          std::string date = "20240102") {
  return run(flatfile_request_decoded(user(), c, d.sec, d.req, std::move(date), std::move(hooks)));
}

// The rows as the pure-Python reader gives them (a later column of a name wins).
json rows_json(const FlatFileRows& rows) {
  json out = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowContract& c = rows.contract(i);
    json r = json::object();
    r["symbol"] = c.symbol;
    // An absent contract field becomes an explicit null, so a stock row has the same keys as an
    // option row.
    r["expiration"] = c.expiration ? json(*c.expiration) : json(nullptr);
    r["strike"] = c.strike ? json(*c.strike) : json(nullptr);
    // The right is wrapped in a one-character string because the JSON library would store a plain
    // char as a number.
    r["right"] = c.right ? json(std::string(1, *c.right)) : json(nullptr);
    for (std::size_t k = 0; k < rows.columns().size(); ++k) {
      const FlatFileValue v = rows.value(i, k);
      // Assigning by name is what lets a later column of the same name replace an earlier one.
      r[rows.columns()[k].name] =
          std::holds_alternative<std::int32_t>(v) ? json(std::get<std::int32_t>(v))
                                                  : json(std::get<double>(v));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// A sleep that records the delays of the ladder and never waits.
struct RecordedSleeps {
  // Shared, because the hooks are copied and moved into the pull. Each copy of the sleep function
  // appends to this same vector, which the test reads afterwards.
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> delays =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  DownloadHooks hooks() const {
    DownloadHooks h;
    // The capture lives in the function object and not in the coroutine's frame, so the hook has
    // to stay alive while its awaitable runs.
    h.sleep = [d = delays](std::chrono::nanoseconds n) -> asio::awaitable<void> {
      d->push_back(n);
      co_return;
    };
    return h;
  }
};

// Gives each test its own four-listener fake, an empty directory and a configuration. Members are
// built in declaration order, and `config` reads the ports and the pin of `fake`, so `fake` must
// come first.
class Pull : public ::testing::Test {
 protected:
  FlatFileFake fake{4};
  ScratchDir dir;
  config::Config config = fake_config(fake);
};

TEST_F(Pull, EveryServedDatasetInBothForms) {
  for (const Dataset& d : kServed) {
    SCOPED_TRACE(fmt::format("{} {}", d.sec_name, d.req_name));
    // The blob is made from a fixed seed with 5 contracts and 40 rows, so a failure can be
    // repeated with the same data.
    const fs::path blob =
        synthetic_blob(dir / fmt::format("{}_{}.blob", d.sec_name, d.req_name), d.sec_name,
                       d.req_name, 7, 5, 40);
    fake.blob_file(blob);
    auto got = rows(config, d);
    ASSERT_TRUE(got) << got.error().display();
    // The expected rows come from the Python reader working on the same blob, which makes this a
    // comparison of two separate decoders.
    const json want = json::parse(python(fmt::format("-m testing.flatfile_wire rows {} {}",
                                                     blob.string(), d.sec_name)));
    // Without this, two empty results would compare equal and the test would pass on no data.
    ASSERT_GT(want.size(), 0u);
    EXPECT_EQ(rows_json(*got), want);
    for (const char* format : {"csv", "jsonl", "json"}) {
      // The path has no extension on purpose: the pull must add the one of the format, as the
      // check on the written path shows.
      const fs::path out = dir / fmt::format("{}_{}", d.sec_name, d.req_name);
      auto written = to_path(config, d, out, *parse_format(format));
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(written->native(), out.native() + "." + format);
      const json check = json::parse(python(fmt::format("-m testing.flatfile_wire check {} {} {} {}",
                                                        blob.string(), d.sec_name, format,
                                                        written->string())));
      EXPECT_TRUE(check["ok"].get<bool>()) << format << ": " << check["detail"];
      struct stat st{};
      ASSERT_EQ(::stat(written->c_str(), &st), 0);
      // The mask can be read only by setting it, so it is set to 0 and put back at once.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      // The published file must have the mode of an ordinarily created one: with a mask of 022
      // that is 0644. A private 0600 mode carried over from a temporary file would fail here.
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << format;
      // Removed so that the last loop of the test sees only what the pulls left behind.
      fs::remove(*written);
    }
  }
  // Nothing but the blobs made here: no temporary file, no downloaded blob is left.
  for (const std::string& name : dir.names()) EXPECT_TRUE(name.ends_with(".blob")) << name;
}

// A failing pull with and without an older destination: the older one keeps its content, and
// no temporary or downloaded file stays behind.
TEST_F(Pull, NothingLostOnFailure) {
  const fs::path blob = synthetic_blob(dir / "src.blob", "OPTION", "EOD", 3, 4, 30);
  // A case fails either through what the server does, given in `script`, or through the content it
  // serves, given in `blob`.
  struct Case {
    const char* name;
    json script;
    std::vector<std::uint8_t> blob;  // empty: the synthetic one
  };
  // Steps are added with push_back so that a single step still yields an array; a braced list
  // would leave the JSON library to choose between array and object.
  auto reply = [](std::initializer_list<json> steps) {
    json out = json::object();
    out["reply"] = json::array();
    for (const json& step : steps) out["reply"].push_back(step);
    return out;
  };
  const json login_refused = {
      {"login", {{"frames", json::array({json{{"code", 102}, {"id", "login"}, {"hex", "0000"}}})}}}};
  // The cases fail at different stages: in the login, during the transfer, on a frame header
  // announcing 0x04000001 bytes, one above the 64 MiB limit, and in decoding. The corrupt blob is
  // served whole: one column, code 1, then a single byte where the 8-byte index length should be.
  const std::vector<Case> cases = {
      {"login rejected", login_refused, {}},
      {"reset mid-blob",
       reply({json{{"blob", {{"from", 0}, {"to", 300}, {"chunk", 100}}}}, json{{"reset", true}}}),
       {}},
      {"closed after some bytes",
       reply({json{{"blob", {{"from", 0}, {"to", 20}, {"chunk", 10}}}}, json{{"close", true}}}),
       {}},
      {"request rejected", reply({json{{"frame", {{"code", 101}, {"hex", "6e6f"}}}}}), {}},
      {"wrong id", reply({json{{"frame", {{"code", 217}, {"id", 999}, {"hex", "00"}}}}}), {}},
      {"oversize header", reply({json{{"raw", "0400000100d90000000000000001"}}}), {}},
      {"corrupt blob", json::object(), {0, 0, 0, 1, 0, 0, 0, 1, 0xFF}},
  };
  for (const Case& c : cases) {
    for (bool old : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, older file: {}", c.name, old));
      if (c.blob.empty()) {
        fake.blob_file(blob);
      } else {
        fake.blob(c.blob);
      }
      // The list of scripted connections is empty, so the case's script is the fallback for every
      // connection. All four listeners get it, so trying another server cannot rescue the pull.
      for (int l = 0; l < 4; ++l) fake.script(l, json::array(), c.script);
      const fs::path out = dir / "day.csv";
      if (old) write_text(out, "old content\n");
      auto written = to_path(config, kServed[0], out, FlatFileFormat::Csv);
      EXPECT_FALSE(written);
      // The decoded form runs against the same failure, so the directory check below covers both
      // forms.
      auto got = rows(config, kServed[0]);
      EXPECT_FALSE(got);
      std::vector<std::string> want = {"src.blob"};
      // names() returns sorted names and "day.csv" sorts before "src.blob", hence the insertion at
      // the front.
      if (old) want.insert(want.begin(), "day.csv");
      EXPECT_EQ(dir.names(), want);
      if (old) {
        EXPECT_EQ(read_text(out), "old content\n");
      }
      // Gives the next round a clean start. Removing a file that does not exist is not an error
      // here.
      fs::remove(out);
    }
  }
}

TEST_F(Pull, BadDateOrDatasetReachesNothing) {
  // The directory "sub" does not exist, and the empty listing below shows that a refused date does
  // not create it either.
  auto bad_date = to_path(config, kServed[0], dir / "sub" / "out", FlatFileFormat::Csv, {},
                          "2024-01-02");
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().get<Error::Config>()->message,
            "flatfiles.date: date \"2024-01-02\" must be YYYYMMDD digits");
  const Dataset index_eod{FlatFileSecType::Index, FlatFileReqType::Eod, "INDEX", "EOD"};
  // Both the dataset and the date are wrong. The error names the dataset, which fixes the order of
  // the two checks.
  auto unserved = rows(config, index_eod, {}, "nonsense");
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().get<Error::Config>()->message,
            "flatfiles.dataset: flat-file service does not serve index eod");
  EXPECT_TRUE(dir.names().empty());
  // No listener saw a connection, so both refusals came before any network use.
  EXPECT_EQ(fake.accepted(), (std::vector<int>{0, 0, 0, 0}));
}

// Transient failures climb the ladder (1, 2, 4, 8, 16, then 30 s at the cap); the walk tries
// every server on each attempt.
TEST_F(Pull, RetryLadder) {
  for (int l = 0; l < 4; ++l) fake.cmd({{"cmd", "refuse"}, {"listener", l}});
  // Seven attempts have six waits between them; the last failure is returned without another wait.
  // Doubling would make the sixth 32 s, which the cap cuts to 30 s.
  config.flatfiles.max_attempts = 7;
  RecordedSleeps sleeps;
  auto got = to_path(config, kServed[0], dir / "out", FlatFileFormat::Csv, sleeps.hooks());
  ASSERT_FALSE(got);
  const auto* io = got.error().get<Error::Io>();
  ASSERT_NE(io, nullptr) << got.error().display();
  EXPECT_EQ(io->code, ECONNREFUSED) << got.error().display();
  EXPECT_EQ(*sleeps.delays, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s}));
  EXPECT_TRUE(dir.names().empty());

  // With jitter each wait is a draw in [0, the ladder's step].
  config.flatfiles.jitter = true;
  config.flatfiles.max_attempts = 4;
  RecordedSleeps jittered;
  DownloadHooks hooks = jittered.hooks();
  auto highs = std::make_shared<std::vector<std::uint64_t>>();
  // Replaces the random draw with half the bound it is given, so the jittered run is repeatable.
  hooks.draw = [highs](std::uint64_t high) {
    highs->push_back(high);
    return high / 2;
  };
  ASSERT_FALSE(to_path(config, kServed[0], dir / "out", FlatFileFormat::Csv, hooks));
  ASSERT_EQ(jittered.delays->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The unjittered steps for the three waits between four attempts: 1, 2 and 4 s.
    const auto step = std::chrono::nanoseconds(1s) * (1 << i);
    EXPECT_LE((*jittered.delays)[i], step);
  }
}

// A reset mid-blob or a truncated stream is retried, and the next attempt completes the pull.
TEST_F(Pull, TransientFailureThenSuccess) {
  const fs::path blob = synthetic_blob(dir / "src.blob", "STOCK", "EOD", 11, 3, 20);
  fake.blob_file(blob);
  // The first connection closes after 10 bytes and the second resets after 50. The third finds no
  // script left and gets the fake's normal reply with the whole blob.
  fake.script(0, json::array({json{{"reply", json::array({json{{"blob", {{"to", 10}}}},
                                                          json{{"close", true}}})}},
                              json{{"reply", json::array({json{{"blob", {{"to", 50}}}},
                                                          json{{"reset", true}}})}}}));
  // With one server an attempt makes one connection, so the three attempts show up as exactly
  // three accepted connections.
  config.flatfiles.servers = fmt::format("127.0.0.1:{}", fake.ports()[0]);
  config.flatfiles.max_attempts = 3;
  RecordedSleeps sleeps;
  auto got = rows(config, kServed[3], sleeps.hooks());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(sleeps.delays->size(), 2u);
  EXPECT_EQ(fake.accepted()[0], 3);
  // Request ids grow by one per request.
  std::vector<std::uint64_t> ids;
  for (const auto& f : fake.received()) {
    // The fake also records the login frames, codes 0 and 5. Code 217 picks out the requests, one
    // for each attempt.
    if (f["code"] == 217) ids.push_back(f["id"].get<std::uint64_t>());
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
}

// A stall ends at the read time-out; keep-alive frames keep a slow server's pull alive.
TEST_F(Pull, StallVersusKeepAlive) {
  config.flatfiles.read_timeout_secs = 1;
  config.flatfiles.servers = fmt::format("127.0.0.1:{}", fake.ports()[0]);
  // The server sends 40 bytes and then goes silent with the connection open, so only the client's
  // time-out can end the pull. The error reports those 40 bytes.
  fake.script(0, json::array({json{{"reply", json::array({json{{"blob", {{"to", 40}}}},
                                                          json{{"stall", true}}})}}}));
  const auto t0 = std::chrono::steady_clock::now();
  auto stalled = rows(config, kServed[0]);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), "FLATFILES unavailable: stream truncated after 40 bytes");
  // A loose limit: the time-out is 1 s, and the rest leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // Five keep-alives 0.4 s apart take about 2 s, twice the read time-out, while each gap stays
  // below it. The pull succeeds only if each frame restarts the clock.
  fake.script(0, json::array({json{
                     {"reply", json::array({json{{"keepalive", {{"count", 5}, {"every", 0.4}}}},
                                            json{{"blob", json::object()}}, json{{"end", true}}})}}}));
  auto kept = rows(config, kServed[0]);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_GT(kept->size(), 0u);
}

// The server's key must match a pin; any one of several pins passes.
TEST(PullPins, WrongKeyRefusedSecondPinAccepted) {
  FlatFileFake fake(1);
  config::Config c = fake_config(fake);
  // Trimmed because a text file may end in a newline, which is not part of the pin.
  const std::string other(text::trim(read_text(cert_dir() + "/other.spki")));
  c.flatfiles.spki_pins = other;
  auto refused = run(flatfile_request_decoded(user(), c, FlatFileSecType::Option,
                                              FlatFileReqType::Eod, "20240102"));
  ASSERT_FALSE(refused);
  // The handshake fails (as an I/O error of the TLS layer) before anything is sent.
  EXPECT_NE(refused.error().get<Error::Io>(), nullptr) << refused.error().display();
  EXPECT_TRUE(fake.received().empty()) << "nothing is sent to a server whose key is not pinned";

  // The wrong pin stands first, so the pull passes only if the whole comma-separated list is
  // tried.
  c.flatfiles.spki_pins = other + "," + fake.pin();
  auto accepted = run(flatfile_request_decoded(user(), c, FlatFileSecType::Option,
                                               FlatFileReqType::Eod, "20240102"));
  ASSERT_TRUE(accepted) << accepted.error().display();
}

// Cancelling a pull (during the download) removes what it made and keeps the older file.
TEST_F(Pull, CancelKeepsOlderFile) {
  // The fallback sends 64 bytes and stalls, which holds the download open until the cancel. The
  // loop below waits about 2 s at most, less than the 5 s read time-out that would end the stall
  // by itself.
  fake.script(0, json::array(), json{{"reply", json::array({json{{"blob", {{"to", 64}}}},
                                                           json{{"stall", true}}})}});
  config.flatfiles.servers = fmt::format("127.0.0.1:{}", fake.ports()[0]);
  const fs::path out = dir / "day.jsonl";
  write_text(out, "old\n");
  // Started directly and not through run(), which would block: the test needs the handle to cancel
  // while the pull is under way.
  auto call = async::spawn_call(flatfile_request_to_path(
      user(), config, FlatFileSecType::Option, FlatFileReqType::Eod, "20240102", out,
      FlatFileFormat::Jsonl));
  // Wait until the server has the request and the first bytes are on their way.
  for (int i = 0; i < 200 && fake.received().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // Two login frames and the request.
  ASSERT_EQ(fake.received().size(), 3u);
  // The third name is the older day.jsonl. Seeing all three first proves that there was something
  // to clean up.
  EXPECT_TRUE(velqor::testing::eventually([&] { return dir.names().size() == 3; }))
      << "the reserved blob and the download's temporary file";
  call.cancel();
  // The directory is examined after take() has returned, when the call has ended and its clean-up
  // can be judged.
  auto outcome = call.take();
  // Accepts both ways of not succeeding: a call that ended abnormally and one that returned an
  // error.
  EXPECT_FALSE(outcome && *outcome);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"day.jsonl"});
  EXPECT_EQ(read_text(out), "old\n");
}

}  // namespace
}  // namespace velqor::flatfiles::test
