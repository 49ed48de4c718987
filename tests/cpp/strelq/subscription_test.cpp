// What a session may subscribe, and the registry of what it has: counts, rejections,
// unsubscribes, the rollback of a subscribe whose frame could not be queued, the replay snapshot,
// the pending requests and what an unsubscribe looks at of them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/strelq/command_channel.hpp"
#include "core/strelq/registry.hpp"
#include "core/strelq/replay_pacer.hpp"
#include "core/strelq/subscription.hpp"
#include "tests/cpp/strelq/feed_random.hpp"

namespace velqor::strelq {
namespace {

using K = SubscriptionKind;

// Turns a check's result into one comparable string: the field, the message of the config error
// and the message of its invalid value, joined by " | ". std::get throws on an error of another
// kind, so such an error ends the test instead of passing as some text.
std::string refusal(const Status& s) {
  if (s) return "accepted";
  const auto& c = std::get<Error::Config>(s.error().variant());
  const auto& v = std::get<ConfigErrorKind::InvalidValue>(c.kind.v);
  return v.field + " | " + c.message + " | " + v.message;
}

// Each row is one pair of kind and security type and whether a per-contract subscribe of it is let
// through. An Unknown type is refused only where the kind itself is narrow: its Quote passes, its
// OpenInterest does not.
TEST(PublishedStreams, PerContractTable) {
  struct Case {
    K kind;
    SecType type;
    bool ok;
  } cases[] = {
      {K::Quote, SecType::Stock, true},         {K::OpenInterest, SecType::Stock, false},
      {K::OpenInterest, SecType::Option, true}, {K::Quote, SecType::Index, false},
      {K::Trade, SecType::Index, true},         {K::MarketValue, SecType::Index, true},
      {K::OpenInterest, SecType::Rate, false},  {K::Quote, SecType::Rate, true},
      {K::Quote, SecType::Unknown, true},       {K::OpenInterest, SecType::Unknown, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_published(c.kind, c.type).has_value(), c.ok)
        << kind_name(c.kind) << " " << sec_type_display(c.type);
  }
  // The whole text is pinned, since its last sentence depends on the type: Index is told of trade
  // and market_value, Stock of quote as well. A change of wording has to be made here too.
  EXPECT_EQ(refusal(check_published(K::Quote, SecType::Index)),
            "Subscription::contract | unsupported per-contract subscription | Index contracts "
            "have no Quote stream upstream; the server accepts the subscribe and then never sends "
            "a tick. Index publishes trade and market_value.");
  EXPECT_EQ(refusal(check_published(K::OpenInterest, SecType::Stock)),
            "Subscription::contract | unsupported per-contract subscription | Stock contracts "
            "have no OpenInterest stream upstream; the server accepts the subscribe and then never "
            "sends a tick. Stock publishes quote, trade and market_value.");
}

// The last argument of check_full_stream says whether the call is an unsubscribe. With false the
// table of published streams decides; with true only the Unknown type is still refused.
TEST(PublishedStreams, FullStreamTable) {
  using F = FullStreamKind;
  EXPECT_TRUE(check_full_stream(F::Trades, SecType::Stock, false));
  EXPECT_TRUE(check_full_stream(F::Trades, SecType::Option, false));
  EXPECT_TRUE(check_full_stream(F::OpenInterest, SecType::Option, false));
  EXPECT_EQ(refusal(check_full_stream(F::Trades, SecType::Index, false)),
            "Subscription::full | unsupported full-stream subscription | Index has no full-stream "
            "Trades broadcast upstream; the server accepts the subscribe and then never sends a "
            "tick. Full-stream Trades is published for Stock and Option; subscribe per-contract "
            "instead (for example Contract::index(\"VIX\").trade()).");
  EXPECT_EQ(refusal(check_full_stream(F::OpenInterest, SecType::Stock, false)),
            "Subscription::full | unsupported full-stream subscription | Stock has no full-stream "
            "OpenInterest broadcast upstream; the server accepts the subscribe and then never "
            "sends a tick. Open interest is published only for options.");
  // Unsubscribing skips the table, but no direction names the unknown type.
  EXPECT_TRUE(check_full_stream(F::Trades, SecType::Index, true));
  EXPECT_TRUE(check_full_stream(F::OpenInterest, SecType::Stock, true));
  // The refusal text is the same in both directions, which is why it speaks of subscribing and
  // unsubscribing at once.
  for (bool unsubscribe : {false, true}) {
    EXPECT_EQ(refusal(check_full_stream(F::Trades, SecType::Unknown, unsubscribe)),
              "Subscription::full | unsupported full-stream subscription | Unknown is not a "
              "security type the feed publishes, so there is no full-stream Trades broadcast to "
              "subscribe to or unsubscribe from.");
  }
}

// GoogleTest builds a new fixture object for each test, so every case starts with an empty
// registry and may use request ids from 1 again.
class Registry : public ::testing::Test {
 protected:
  static Subscription quote(const Contract& c) { return Subscription::per_contract(K::Quote, c); }
  // Subscribes with a send that succeeds, so a failure here can come only from the registry. The
  // send's time is left to its default; cases about expiry call the registry directly with their
  // own times.
  Status sub(const Subscription& s, std::uint32_t id) {
    return registry.subscribe(s, id, [] { return Status{}; });
  }
  SubscriptionRegistry registry;
  const Contract aapl = stock_contract("AAPL");
};

// Two quote requests share one entry with count 2, and the trade has its own. Each rejection takes
// one off the count of its request's entry: rejecting 1 leaves 1, rejecting 2 removes the entry,
// and the trade stays.
TEST_F(Registry, CountsRepeatsAndReleasesOnRejection) {
  ASSERT_TRUE(sub(quote(aapl), 1));
  ASSERT_TRUE(sub(quote(aapl), 2));
  ASSERT_TRUE(sub(Subscription::per_contract(K::Trade, aapl), 3));
  // Fatal when it fails, because the lines below index into the list.
  ASSERT_EQ(registry.contract_entries().size(), 2u);
  EXPECT_EQ(registry.contract_entries()[0].count, 2u);
  EXPECT_EQ(registry.pending_count(), 3u);

  EXPECT_FALSE(registry.on_req_response(99, ReqResult::Error));  // never sent
  // A positive answer yields no rejection and leaves the entry, but it does settle the request:
  // the pending count reaches 0 at the end only because 3, 1 and 2 were all taken off.
  EXPECT_FALSE(registry.on_req_response(3, ReqResult::Subscribed));
  const auto rejected = registry.on_req_response(1, ReqResult::MaxStreamsReached);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->req_id, 1);
  EXPECT_EQ(registry.contract_entries()[0].count, 1u);
  ASSERT_TRUE(registry.on_req_response(2, ReqResult::InvalidPerms));
  ASSERT_EQ(registry.contract_entries().size(), 1u);
  EXPECT_EQ(registry.contract_entries()[0].kind, K::Trade);
  EXPECT_EQ(registry.pending_count(), 0u);
}

// One unsubscribe drops the entry whole, even at count 2, and forgets both requests behind it; it
// does not merely take one off.
TEST_F(Registry, UnsubscribeRemovesEntryAndPendingRequests) {
  ASSERT_TRUE(sub(quote(aapl), 1));
  ASSERT_TRUE(sub(quote(aapl), 2));
  ASSERT_TRUE(registry.unsubscribe(quote(aapl), [] { return Status{}; }));
  EXPECT_TRUE(registry.contract_entries().empty());
  EXPECT_EQ(registry.pending_count(), 0u);
  EXPECT_FALSE(registry.on_req_response(1, ReqResult::Error));  // a late reply changes nothing
  // Unsubscribing what was never there still sends and succeeds.
  int sent = 0;
  // The send counts its calls, which shows that the frame goes out although the registry has no
  // entry for the contract.
  ASSERT_TRUE(registry.unsubscribe(quote(stock_contract("MSFT")), [&] {
    ++sent;
    return Status{};
  }));
  EXPECT_EQ(sent, 1);
  // A failed unsubscribe changes nothing.
  ASSERT_TRUE(sub(quote(aapl), 3));
  // The send's error is what the call returns. The entry made by request 3 and the request itself
  // must survive it, since the server never got the unsubscribe and still has the stream.
  EXPECT_FALSE(registry.unsubscribe(quote(aapl), [] {
    return Status(std::unexpected(Error::Stream{StreamErrorKind::Disconnected, "gone"}));
  }));
  EXPECT_EQ(registry.contract_entries().size(), 1u);
  EXPECT_EQ(registry.pending_count(), 1u);
}

TEST_F(Registry, OptionsDifferingInOneFieldAreTwoEntries) {
  const Contract call = option_contract("SPY", 20250117, true, 450000);
  Contract put = call;
  put.is_call = false;
  Contract no_strike = call;
  // A missing strike is a value of its own in the comparison: it equals neither 450000 nor any
  // other strike.
  no_strike.strike_thousandths.reset();
  // The fourth contract repeats the first, so three entries come out of four calls. All use
  // request id 1, which is harmless here because the entries do not depend on the ids.
  for (const Contract& c : {call, put, no_strike, call}) ASSERT_TRUE(sub(quote(c), 1));
  const auto entries = registry.contract_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].count, 2u);
  // Stamps increase across both lists; a repeat takes none.
  ASSERT_TRUE(sub(Subscription::full(FullStreamKind::Trades, SecType::Option), 2));
  ASSERT_TRUE(sub(Subscription::per_contract(K::OpenInterest, call), 3));
  const auto full = registry.full_entries();
  ASSERT_EQ(full.size(), 1u);
  // With stamps n, n+1 and n+2 on the three option entries, the full stream gets n+3 and the next
  // contract entry n+4. Had the repeated call taken a stamp, the full stream's would be one
  // higher.
  EXPECT_EQ(full[0].seq, entries[2].seq + 1);
  EXPECT_EQ(registry.contract_entries()[3].seq, full[0].seq + 1);
}

// The 16385th frame finds the queue full: that subscribe is undone, only the pruning stays.
TEST_F(Registry, FullCommandQueueRollsTheSubscribeBack) {
  // Nothing receives from the channel until further down, so every frame sent stays in the queue
  // and fills it.
  auto [channel, sender] = CommandChannel::create();
  auto send = [&sender] { return command_status(sender.try_send(IoCommand::frame(21, {}))); };
  for (std::uint32_t id = 0; id < kCommandCapacity; ++id) {
    ASSERT_TRUE(registry.subscribe(quote(aapl), id, send)) << id;
  }
  // This send bypasses the queue, so a second entry can be made while the queue is full. The ids
  // from 1 << 20 up lie beyond those of the loop, so no request replaces an earlier one.
  ASSERT_TRUE(registry.subscribe(quote(stock_contract("MSFT")), 1u << 20, [] { return Status{}; }));
  const Status full = registry.subscribe(quote(aapl), 1u << 21, send);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(),
            "stream error (Disconnected): command queue full (16384 pending); the I/O thread is "
            "draining slower than commands arrive \u2014 retry shortly");
  // The repeat that failed raised the count to 16385 only for the time of the send, and its
  // request is gone too: 16384 for AAPL plus the one for MSFT are pending.
  EXPECT_EQ(registry.contract_entries()[0].count, kCommandCapacity);
  EXPECT_EQ(registry.pending_count(), kCommandCapacity + 1);
  // Here the rollback has more to undo than a count: IBM had no entry before, so the entry must be
  // taken out again, leaving AAPL and MSFT.
  const Status fresh = registry.subscribe(quote(stock_contract("IBM")), 1u << 22, send);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(registry.contract_entries().size(), 2u);  // the new entry went again

  // Once the I/O thread takes a command there is room again; once it is gone, sends fail.
  IoCommand cmd;
  // Taking one command frees exactly one place, which the next subscribe fills again.
  ASSERT_EQ(channel->try_receive(cmd), CommandChannel::ReceiveOutcome::Command);
  EXPECT_TRUE(registry.subscribe(quote(aapl), 1u << 23, send));
  // The queue was full again at this point, yet the error has to name the exited thread: with the
  // receiver gone, the advice to retry shortly would be wrong.
  channel->close_receiver();
  EXPECT_EQ(registry.subscribe(quote(aapl), 1u << 24, send).error().display(),
            "stream error (Disconnected): I/O thread has exited");
}

// The send times are passed in, so five minutes go by without waiting. The limit is inclusive: at
// 299 s request 1 is still pending, at 300 s it is dropped, and requests 2 and 3 remain.
TEST_F(Registry, PendingRequestsExpireAfterFiveMinutes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = [] { return Status{}; };
  ASSERT_TRUE(registry.subscribe(quote(aapl), 1, ok, t0));
  ASSERT_TRUE(registry.subscribe(quote(aapl), 2, ok, t0 + std::chrono::seconds(299)));
  EXPECT_EQ(registry.pending_count(), 2u);
  ASSERT_TRUE(registry.subscribe(quote(aapl), 3, ok, t0 + std::chrono::seconds(300)));
  EXPECT_EQ(registry.pending_count(), 2u);  // request 1 went
  // A late rejection of an expired request finds nothing to reject, just like one for an id that
  // was never sent.
  EXPECT_FALSE(registry.on_req_response(1, ReqResult::Error));
}

// The lists keep the order in which entries were made: a repeat keeps its place, an entry made
// again after it went comes last; a contract equal by value finds the entry of another object.
TEST_F(Registry, ListsKeepCreationOrderThroughRepeatsAndRemovals) {
  constexpr int kContracts = 30000;
  std::vector<Contract> made;
  for (int i = 0; i < kContracts; ++i) made.push_back(stock_contract(fmt::format("S{}", i)));
  std::uint32_t id = 0;
  // The first pass makes the entries with ids 0 to 29999; the second repeats each with a newly
  // built contract and ids 30000 to 59999, so every count becomes 2.
  for (const Contract& c : made) ASSERT_TRUE(sub(quote(c), id++));
  for (const Contract& c : made) ASSERT_TRUE(sub(quote(stock_contract(c.symbol_text())), id++));
  // Positive answers empty the pending requests and leave the entries as they are.
  for (std::uint32_t answered = 0; answered < id; ++answered) {
    ASSERT_FALSE(registry.on_req_response(static_cast<std::int32_t>(answered), ReqResult::Subscribed));
  }
  // Removes the even-numbered contracts, so the gaps are spread over the whole list and not just
  // at one end.
  for (int i = 0; i < kContracts; i += 2) {
    ASSERT_TRUE(registry.unsubscribe(quote(made[i]), [] { return Status{}; }));
  }
  ASSERT_TRUE(sub(quote(made[0]), id++));  // made again: last
  ASSERT_TRUE(sub(Subscription::full(FullStreamKind::Trades, SecType::Option), id++));
  ASSERT_TRUE(sub(Subscription::full(FullStreamKind::OpenInterest, SecType::Option), id++));
  ASSERT_TRUE(sub(Subscription::full(FullStreamKind::Trades, SecType::Option), id++));

  const auto entries = registry.contract_entries();
  // 15000 odd-numbered contracts are left, plus S0 made again. Fatal on failure, as the loop below
  // indexes by position.
  ASSERT_EQ(entries.size(), std::size_t{kContracts / 2 + 1});
  for (int i = 0; i < kContracts / 2; ++i) {
    // Position i must hold contract 2i + 1: S1 at 0, S3 at 1, up to S29999 at 14999.
    EXPECT_EQ(entries[i].contract->symbol_text(), made[2 * i + 1].symbol_text()) << i;
    EXPECT_EQ(entries[i].count, 2u) << i;
  }
  EXPECT_EQ(entries.back().contract->symbol_text(), "S0");
  // The entry made again starts from 1; the count of 2 it had before its removal does not come
  // back.
  EXPECT_EQ(entries.back().count, 1u);
  EXPECT_EQ(registry.active_contracts().back(), quote(made[0]));
  const auto full = registry.full_entries();
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].kind, K::Trade);
  // The second Trades subscribe came after OpenInterest, yet it only raises the count of the first
  // entry and does not move it.
  EXPECT_EQ(full[0].count, 2u);
  EXPECT_EQ(full[1].kind, K::OpenInterest);
}

// An id answered and sent again is pruned by its latest send, not by the first.
TEST_F(Registry, PruningGoesByEachRequestsLatestSend) {
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = [] { return Status{}; };
  ASSERT_TRUE(registry.subscribe(quote(aapl), 1, ok, t0));
  ASSERT_FALSE(registry.on_req_response(1, ReqResult::Subscribed));
  ASSERT_TRUE(registry.subscribe(quote(aapl), 2, ok, t0 + std::chrono::seconds(100)));
  ASSERT_TRUE(registry.subscribe(quote(aapl), 1, ok, t0 + std::chrono::seconds(200)));
  // At 400 s, request 2 from 100 s is exactly 300 s old and goes, while request 1, sent again at
  // 200 s, is 200 s old. Measured from its first send it would be 400 s old and be dropped
  // wrongly.
  ASSERT_TRUE(registry.subscribe(quote(aapl), 3, ok, t0 + std::chrono::seconds(400)));
  EXPECT_EQ(registry.pending_count(), 2u);  // 2 expired, 1 (sent at 200 s) and 3 stay
  ASSERT_TRUE(registry.on_req_response(1, ReqResult::Error));
  EXPECT_FALSE(registry.on_req_response(2, ReqResult::Error));
}

// A replay sends one request per entry, so counts collected on the old connection no longer match
// what the server may answer. The snapshot therefore sets each count to 1 and forgets the pending
// requests of before.
TEST_F(Registry, ReplaySnapshotResetsCountsAndChecksStamps) {
  ASSERT_TRUE(sub(quote(aapl), 1));
  ASSERT_TRUE(sub(quote(aapl), 2));
  ASSERT_TRUE(sub(quote(aapl), 3));
  ASSERT_TRUE(sub(Subscription::full(FullStreamKind::OpenInterest, SecType::Option), 4));
  bool drained = false;
  // The callback is run as part of taking the snapshot.
  const RegistrySnapshot snap = registry.snapshot_for_replay([&] { drained = true; });
  EXPECT_TRUE(drained);
  ASSERT_EQ(snap.contracts.size(), 1u);
  EXPECT_EQ(snap.contracts[0].count, 1u);
  EXPECT_EQ(registry.pending_count(), 0u);
  // Files the replayed request under its new id, provided the registry still has the very entry
  // that the snapshot saw.
  EXPECT_TRUE(registry.record_replayed(10, snap.contracts[0]));
  EXPECT_TRUE(registry.record_replayed(11, snap.full[0]));
  EXPECT_EQ(registry.pending_count(), 2u);
  // One rejection of the replayed request removes the entry whose count was 3.
  ASSERT_TRUE(registry.on_req_response(10, ReqResult::Error));
  EXPECT_TRUE(registry.contract_entries().empty());
  // An entry removed and made again meanwhile has another stamp: not recorded.
  ASSERT_TRUE(sub(quote(aapl), 12));
  // The snapshot's entry names the same contract as the new one, so only the stamp tells them
  // apart.
  EXPECT_FALSE(registry.record_replayed(13, snap.contracts[0]));
}

// A reconnect's restore on the new session beside the calls made there meanwhile, and the close
// of a session whose restore had not ended: the next session restores what was still to come.
TEST_F(Registry, ARestoreSkipsWhatWasUnsubscribedAndACloseKeepsWhatItHadStillToDo) {
  const Subscription msft = quote(stock_contract("MSFT")), spy = quote(stock_contract("SPY"));
  const Subscription oi = Subscription::full(FullStreamKind::OpenInterest, SecType::Option);
  // Announces what the restore is going to subscribe, per-contract and full streams apart, so that
  // calls made before it gets there can be weighed against the list.
  registry.expect_restore({{quote(aapl), msft, spy}, {oi}});
  int sent = 0;
  auto send = [&] {
    ++sent;
    return Status{};
  };
  ASSERT_TRUE(sub(quote(aapl), 1));  // subscribed once more before the restore reaches it
  // MSFT has no entry yet, but the unsubscribe also strikes it from the expected list. Otherwise
  // the restore would bring back what the caller has just given up.
  ASSERT_TRUE(registry.unsubscribe(msft, send));
  // The unsubscribe has sent a frame of its own; counting starts afresh for the two restores.
  sent = 0;
  // There are three outcomes: an error, true when the subscription was sent, and false when it was
  // withdrawn meanwhile and nothing was sent.
  const Result<bool> restored = registry.restore(quote(aapl), 2, send);
  const Result<bool> withdrawn = registry.restore(msft, 3, send);
  ASSERT_TRUE(restored && withdrawn);
  EXPECT_TRUE(*restored);
  EXPECT_FALSE(*withdrawn);
  EXPECT_EQ(sent, 1);
  ASSERT_EQ(registry.contract_entries().size(), 1u);
  EXPECT_EQ(registry.contract_entries()[0].count, 2u);  // the call's request and the restore's
  // AAPL left the list by being restored and MSFT by being unsubscribed, so SPY alone is still to
  // come.
  EXPECT_EQ(registry.expected_restore().per_contract, std::vector<Subscription>{spy});

  // Hands over the live entries followed by what the restore had not reached. AAPL appears once
  // despite its count of 2, and the open interest stream comes purely from the expected list.
  const SubscriptionLists closed = registry.close();
  EXPECT_EQ(closed.per_contract, (std::vector<Subscription>{quote(aapl), spy}));
  EXPECT_EQ(closed.full, std::vector<Subscription>{oi});
  // The subscriptions are handed over once; a second close has nothing left to give.
  EXPECT_TRUE(registry.close().empty());
  // Closed: every later request is refused before anything is recorded or sent.
  sent = 0;
  EXPECT_EQ(registry.subscribe(msft, 4, send).error().display(),
            "stream error (Disconnected): client is shut down");
  EXPECT_FALSE(registry.unsubscribe(quote(aapl), send));
  EXPECT_FALSE(registry.restore(spy, 5, send));
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(registry.contract_entries().empty());
}

// The pending requests through every way one comes and goes, against a plain map of them that
// an unsubscribe scans whole: after each step both hold the same requests, and each unsubscribe
// looks at the requests it forgets and at no other, however many others are pending.
TEST(RegistryPending, FollowsEverySequenceAndAnUnsubscribeLooksAtItsOwnAlone) {
  const Contract aapl = stock_contract("AAPL");
  // The steps below name a subscription by its index here. Since 0 and 1 are equal, {Unsub, 1}
  // also forgets requests made through 0.
  const std::vector<Subscription> subs = {
      Subscription::per_contract(K::Quote, aapl),
      Subscription::per_contract(K::Quote, stock_contract("AAPL")),  // equal, another object
      Subscription::per_contract(K::Trade, aapl),
      Subscription::per_contract(K::Quote, stock_contract("MSFT")),
      Subscription::full(FullStreamKind::Trades, SecType::Option),
      Subscription::full(FullStreamKind::OpenInterest, SecType::Option),
  };
  // Sub and SubFails prune first, as a subscribe does; Restore is a reconnect's restore of `sub`;
  // Replay takes the snapshot and records each entry's replay, from request `id` on.
  enum Op { Sub, SubFails, Unsub, UnsubFails, Answer, Reject, Replay, Restore };
  // Fields left out of a step are zero. Only the "pruned" case sets times, so nothing expires in
  // the others.
  struct Step {
    Op op;
    std::size_t sub = 0;  // into subs
    std::uint32_t id = 0;
    int at_s = 0;  // the send's time, seconds after the start
  };
  const struct {
    const char* name;
    // In "pruned", the send at 300 s drops request 1 and keeps 2 and 3. The one at 800 s drops 4
    // (500 s old) and 5 (380 s old), so the last Unsub finds nothing to forget.
    std::vector<Step> steps;
  } cases[] = {
      {"repeats, an equal contract, other kinds and contracts",
       {{Sub, 0, 1}, {Sub, 1, 2}, {Sub, 2, 3}, {Sub, 3, 4}, {Unsub, 1}, {Unsub, 2}, {Unsub, 0}}},
      {"an id sent again stands for its latest subscription",
       {{Sub, 0, 1}, {Sub, 3, 1}, {Unsub, 0}, {Sub, 0, 2}, {Unsub, 3}, {Unsub, 0}}},
      {"answered and rejected",
       {{Sub, 0, 1}, {Sub, 0, 2}, {Sub, 3, 3}, {Answer, 0, 1}, {Reject, 0, 2}, {Sub, 0, 4},
        {Reject, 0, 9}, {Unsub, 0}, {Answer, 0, 3}}},
      {"failed sends",
       {{Sub, 0, 1}, {Sub, 3, 2}, {SubFails, 0, 1}, {SubFails, 3, 5}, {UnsubFails, 3}, {Sub, 0, 6},
        {UnsubFails, 0}, {Unsub, 0}, {Unsub, 3}}},
      {"pruned",
       {{Sub, 0, 1, 0}, {Sub, 3, 2, 100}, {Sub, 0, 3, 150}, {Sub, 4, 4, 300}, {Unsub, 3},
        {Sub, 3, 5, 420}, {Unsub, 0}, {Sub, 4, 6, 800}, {Unsub, 4}, {Unsub, 3}}},
      {"replayed",
       {{Sub, 0, 1}, {Sub, 0, 2}, {Sub, 3, 3}, {Sub, 4, 4}, {Replay, 0, 10}, {Sub, 3, 20},
        {Unsub, 0}, {Reject, 0, 12}, {Unsub, 3}, {Unsub, 4}}},
      {"restored", {{Restore, 3, 1}, {Sub, 3, 2}, {Restore, 5, 3}, {Unsub, 3}, {Unsub, 5}}},
      {"full streams",
       {{Sub, 4, 1}, {Sub, 5, 2}, {Sub, 4, 3}, {Sub, 0, 4}, {Unsub, 5}, {Unsub, 4}, {Unsub, 0}}},
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto ok = [] { return Status{}; };
  auto fails = [] {
    return Status(std::unexpected(Error::Stream{StreamErrorKind::Disconnected, "queue full"}));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionRegistry registry;
    struct Sent {
      Subscription sub;
      int at_s;
    };
    std::map<std::uint32_t, Sent> model;
    // Every id a case has named, for the check at its end. Steps without an id add 0, which no
    // step sends, so it must turn out unknown.
    std::set<std::uint32_t> used;
    // Uses the registry's own inclusive limit of 300 s; with a strict comparison the two would
    // differ at exactly 300.
    auto prune = [&](int at_s) {
      std::erase_if(model, [&](const auto& kv) { return at_s - kv.second.at_s >= 300; });
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      const Subscription& sub = subs[s.sub];
      const auto at = t0 + std::chrono::seconds(s.at_s);
      // The counter runs on over the registry's life, so each step is judged by its difference.
      const std::size_t looked_at = registry.pending_looked_at();
      // Stays 0 for everything but a successful unsubscribe: no other step may look at any pending
      // request in this count.
      std::size_t forgotten = 0;
      used.insert(s.id);
      switch (s.op) {
        case Sub:
        case SubFails:
          // Done for a failing send too: the rollback undoes the subscribe, but the expired
          // requests stay gone.
          prune(s.at_s);
          // Naming the Send type gives both branches of the conditional a common type; two
          // different lambdas have none.
          ASSERT_EQ(bool(registry.subscribe(sub, s.id, s.op == Sub ? SubscriptionRegistry::Send(ok) : fails, at)),
                    s.op == Sub);
          if (s.op == Sub) {
            model.insert_or_assign(s.id, Sent{sub, s.at_s});
          } else {
            // A failed send also loses an earlier request of the same id: in "failed sends",
            // request 1 is pending when {SubFails, 0, 1} comes, and is not afterwards.
            model.erase(s.id);
          }
          break;
        case Unsub:
          forgotten = std::erase_if(model, [&](const auto& kv) { return kv.second.sub == sub; });
          ASSERT_TRUE(registry.unsubscribe(sub, ok));
          break;
        case UnsubFails:
          ASSERT_FALSE(registry.unsubscribe(sub, fails));
          break;
        case Answer:
        case Reject:
          // True only for the rejection of a request that is pending. A positive answer and a
          // rejection of an unknown id, such as 9, both give nothing.
          EXPECT_EQ(bool(registry.on_req_response(static_cast<std::int32_t>(s.id),
                                                   s.op == Answer ? ReqResult::Subscribed
                                                                  : ReqResult::Error)),
                    s.op == Reject && model.contains(s.id));
          model.erase(s.id);
          break;
        case Replay: {
          const RegistrySnapshot snap = registry.snapshot_for_replay([] {});
          model.clear();
          // Ids are given out in the snapshot's order, contracts first: in "replayed", AAPL gets
          // 10, MSFT 11 and the Trades stream 12, which is the one rejected later.
          std::uint32_t id = s.id;
          for (const auto& e : snap.contracts) {
            ASSERT_TRUE(registry.record_replayed(id, e, at));
            model.insert_or_assign(id, Sent{Subscription::per_contract(e.kind, e.contract), s.at_s});
            used.insert(id++);
          }
          for (const auto& e : snap.full) {
            ASSERT_TRUE(registry.record_replayed(id, e, at));
            // The model rebuilds the entry as a Trades stream, so a case that replays open
            // interest would need the kind translated here.
            ASSERT_EQ(e.kind, K::Trade);
            model.insert_or_assign(
                id, Sent{Subscription::full(FullStreamKind::Trades, e.sec_type), s.at_s});
            used.insert(id++);
          }
          break;
        }
        case Restore: {
          // The subscription has to be announced in the list of its own scope first, as a restore
          // of something not expected would not answer true.
          registry.expect_restore(std::get_if<Subscription::PerContract>(&sub.scope)
                                      ? SubscriptionLists{{sub}, {}}
                                      : SubscriptionLists{{}, {sub}});
          prune(s.at_s);
          const Result<bool> restored = registry.restore(sub, s.id, ok, at);
          ASSERT_TRUE(restored && *restored);
          registry.end_restore();
          model.insert_or_assign(s.id, Sent{sub, s.at_s});
          break;
        }
      }
      EXPECT_EQ(registry.pending_looked_at() - looked_at, forgotten);
      ASSERT_EQ(registry.pending_count(), model.size());
    }
    // What is still pending is the model's: each known id is rejected once, no other is.
    for (const std::uint32_t id : used) {
      // Asking changes the registry, since a rejection uses the request up. That is why nothing
      // may be pending after the loop.
      EXPECT_EQ(bool(registry.on_req_response(static_cast<std::int32_t>(id), ReqResult::Error)),
                model.contains(id))
          << id;
    }
    EXPECT_EQ(registry.pending_count(), 0u);
  }

  // However many others are pending, an unsubscribe looks at the requests of its subscription.
  for (const int others : {1000, 30000}) {
    SubscriptionRegistry registry;
    std::uint32_t id = 0;
    for (int i = 0; i < others; ++i) {
      ASSERT_TRUE(registry.subscribe(
          Subscription::per_contract(K::Quote, stock_contract(fmt::format("S{}", i))), id++, ok));
    }
    ASSERT_TRUE(registry.subscribe(subs[0], id++, ok));
    ASSERT_TRUE(registry.subscribe(subs[1], id++, ok));
    ASSERT_TRUE(registry.unsubscribe(subs[0], ok));
    // The registry is new, so the counter can be compared outright: the two requests are those
    // made through the two equal AAPL contracts, with 1000 or 30000 others left alone.
    EXPECT_EQ(registry.pending_looked_at(), 2u) << others;
    EXPECT_EQ(registry.pending_count(), std::size_t(others)) << others;
  }
}

// The listed numbers count frames from 1: with a burst of 50, 120 frames pause after 50 and 100
// and not at the end. A burst of 0 acts as 1, and a pace of 0 still reports its pauses, which then
// last no time.
TEST(ReplayPacing, PausesAfterEveryBurst) {
  struct Case {
    std::uint64_t pace_ms;
    std::uint32_t burst;
    int frames;
    std::vector<int> pauses_after;
  } cases[] = {
      {5, 50, 120, {50, 100}},
      {5, 3, 7, {3, 6}},
      {5, 0, 3, {1, 2, 3}},
      {0, 2, 4, {2, 4}},
  };
  for (const auto& c : cases) {
    ReplayPacer pacer(c.pace_ms, c.burst);
    std::vector<int> got;
    for (int i = 1; i <= c.frames; ++i) {
      if (pacer.step()) got.push_back(i);
    }
    EXPECT_EQ(got, c.pauses_after) << c.burst;
  }
  // Two fixed sources at the ends of the random range show the bounds of the jitter: a pace of 100
  // ms gives pauses from 80 to 120 ms.
  test::ScriptedRandom lowest({0}), highest({~std::uint64_t{0}});
  EXPECT_EQ(ReplayPacer(100, 1).pause(lowest), std::chrono::milliseconds(80));
  EXPECT_EQ(ReplayPacer(100, 1).pause(highest), std::chrono::milliseconds(120));
  EXPECT_EQ(ReplayPacer(0, 1).pause(highest), std::chrono::nanoseconds(0));
  // With the bounds the wrong way round, the first one is returned, whatever the random source
  // gives.
  EXPECT_EQ(random_duration_between(highest, std::chrono::seconds(5), std::chrono::seconds(1)),
            std::chrono::seconds(5));
}

}  // namespace
}  // namespace velqor::strelq
