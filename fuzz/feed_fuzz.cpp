// libFuzzer target of the feed from bytes to events: an in-memory server byte stream goes through
// the login (await_metadata), then the frame reader and decoder as the I/O thread drives them,
// into a small event ring drained by a poller. A permanent disconnect ends the session; any other
// disconnect, a read error or a failed login is a reconnect, which logs in again on the bytes
// that follow. Whatever the bytes, each step gives events, an error or a reconnect, and the
// events are well formed: never a crash, an overrun or a loop without progress.
//
// Input: one control byte (the slice size of each read, whether reads are interrupted or time
// out in between, whether the session starts logged in, whether a frame may stall at all), then
// the server's bytes.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strelq/decode.hpp"
#include "core/strelq/event_ring.hpp"
#include "core/strelq/framing.hpp"
#include "core/strelq/login.hpp"
#include "core/strelq/registry.hpp"
#include "core/util/text.hpp"

namespace {

using namespace velqor;
using namespace velqor::strelq;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "feed invariant broken: %s\n", what);
  std::abort();
}

// The server's bytes, handed out in slices of at most `slice` bytes; between slices a read may
// be interrupted (EINTR) or find nothing within its timeout (EAGAIN), as a socket's may.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::span<const std::uint8_t> bytes, std::size_t slice, bool interrupt,
               bool stall)
      : bytes_(bytes), slice_(slice), interrupt_(interrupt), stall_(stall) {}

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (into.empty()) broken("read of no bytes");
    ++reads_;
    if (interrupt_ && reads_ % 3 == 0) return std::unexpected(Error::io(EINTR));
    if (stall_ && reads_ % 5 == 0) return std::unexpected(Error::io(EAGAIN));
    const std::size_t n = std::min({into.size(), slice_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, into.data());
    pos_ += n;
    return n;
  }
  std::size_t position() const { return pos_; }
  bool exhausted() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t slice_;
  bool interrupt_, stall_;
  std::size_t reads_ = 0;
};

class FixedRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override { return state_ = state_ * 6364136223846793005u + 1; }

 private:
  std::uint64_t state_ = 42;
};

bool valid_text(std::string_view s) { return text::is_valid_utf8(s); }

void check_event(const StreamEvent& e) {
  if (is_empty(e)) broken("Empty reached the consumer");
  if (event_class_name(e).empty()) broken("event without a class name");
  const ContractRef* contract = event_contract(e);
  if (is_data_event(e) || std::holds_alternative<events::ContractAssigned>(e)) {
    if (!contract || !*contract) broken("data event without a contract");
    if (!valid_text((*contract)->symbol_text())) broken("contract symbol not UTF-8");
  } else if (contract) {
    broken("control event with a contract");
  }
  std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::LoginSuccess>) {
          if (!valid_text(v.permissions)) broken("permissions not UTF-8");
        } else if constexpr (std::is_same_v<T, events::ServerError> ||
                             std::is_same_v<T, events::ParseError>) {
          if (!valid_text(v.message)) broken("message not UTF-8");
        } else if constexpr (std::is_same_v<T, events::Ping>) {
          if (v.payload.size() > kMaxPayload) broken("ping payload longer than a frame");
        } else if constexpr (std::is_same_v<T, events::UnknownFrame>) {
          if (v.payload.size() > kMaxPayload) broken("unknown payload longer than a frame");
        } else if constexpr (std::is_same_v<T, events::ReqResponse>) {
          if (static_cast<unsigned>(v.result) > 3) broken("request result out of range");
        } else if constexpr (std::is_same_v<T, events::Quote> ||
                             std::is_same_v<T, events::Trade> ||
                             std::is_same_v<T, events::Ohlcvc> ||
                             std::is_same_v<T, events::MarketValue> ||
                             std::is_same_v<T, events::IndexMarketValue>) {
          if (v.received_at_ns == 0) broken("data event without a receive time");
        }
      },
      e);
}

// The session as the I/O thread runs it, on one byte stream.
class Session {
 public:
  Session(MemorySource& source, std::chrono::nanoseconds progress_timeout)
      : source_(source),
        progress_timeout_(progress_timeout),
        ring_(std::make_shared<EventRing>(16)),
        poller_(ring_, abnormal_),
        decode_{authenticated_, shutdown_, contracts_, delta_, random_} {
    // A few requests waiting for their answers, so REQ_RESPONSE frames find some.
    for (std::uint32_t id = 1; id <= 3; ++id) {
      const auto sub = Subscription::per_contract(SubscriptionKind::Quote,
                                                  stock_contract(id == 1 ? "AAPL" : "SPY"));
      if (!registry_.subscribe(sub, id, [] { return Status{}; })) broken("subscribe");
    }
  }

  void run(bool logged_in) {
    bool need_login = !logged_in;
    int idle_attempts = 0;  // failed logins in a row that read nothing
    while (!shutdown_.load()) {
      const std::size_t before = source_.position();
      if (need_login && !login()) {
        idle_attempts = source_.position() == before ? idle_attempts + 1 : 0;
        if (source_.exhausted() || idle_attempts > 1) break;
        continue;  // a failed attempt: the next one reads on
      }
      idle_attempts = 0;
      need_login = true;
      if (!read_loop()) break;
      if (source_.position() == before) broken("a reconnect without progress");
    }
    drain();
    ring_->end_producer();
    if (poller_.drain([](const StreamEvent&) { broken("event after the end"); }).status !=
        DrainStatus::Ended) {
      broken("ring did not end");
    }
    if (ring_->dropped() != dropped_) broken("drop count");
    if (delivered_ != expected_) broken("events lost between ring and poller");
  }

 private:
  // Empty events take a slot but never reach the consumer.
  void publish(StreamEvent&& e) {
    const bool empty = is_empty(e);
    if (!ring_->try_publish(std::move(e))) {
      if (ring_->occupancy() < ring_->capacity()) broken("dropped with a free slot");
      ++dropped_;
    } else if (!empty) {
      ++expected_;
    }
    if (++published_ % 7 == 0) drain();
  }
  void drain() {
    const auto r = poller_.drain([&](const StreamEvent& e) { check_event(e); });
    if (r.status != DrainStatus::Drained) broken("drain before the end");
    delivered_ += r.delivered;
  }

  // True when logged in; the kept control frames come first, then LoginSuccess.
  bool login() {
    // As the I/O loop does: the ring keeps room for LoginSuccess beside the kept frames.
    KeptEvents kept(ring_->capacity() - 1);
    auto outcome = await_metadata(source_, kept, std::chrono::milliseconds(0x7fffffff), &shutdown_);
    if (!outcome) {
      if (outcome.error().display().empty()) broken("login error without a text");
      return false;
    }
    if (const auto* refused = std::get_if<Rejected>(&*outcome)) {
      if (is_permanent(refused->reason)) shutdown_.store(true);
      return false;
    }
    if (kept.events().size() > ring_->capacity() - 1) broken("kept more than the ring can take");
    for (const StreamEvent& e : kept.events()) {
      if (!std::holds_alternative<events::Connected>(e) &&
          !std::holds_alternative<events::Ping>(e) &&
          !std::holds_alternative<events::ReconnectedServer>(e) &&
          !std::holds_alternative<events::Restart>(e)) {
        broken("kept a frame that is not a pre-login control frame");
      }
    }
    for (StreamEvent& e : kept.events()) publish(std::move(e));
    publish(events::LoginSuccess{std::move(std::get<LoggedIn>(*outcome).permissions)});
    authenticated_.store(true);
    reset_decoding(decode_);
    return true;
  }

  // True for a reconnect, false at the end of the stream or of the session.
  bool read_loop() {
    while (true) {
      if (shutdown_.load()) return false;
      const std::size_t before = source_.position();
      auto read = read_frame(source_, payload_, progress_timeout_);
      if (!read) {
        if (is_read_timeout(read.error())) {
          if (source_.position() != before) broken("timeout after a frame began");
          continue;  // a quiet read slice
        }
        if (read.error().display().empty()) broken("read error without a text");
        authenticated_.store(false);
        return true;
      }
      if (read->kind == FrameRead::Kind::Eof) {
        if (!source_.exhausted()) broken("end of stream before the end of the bytes");
        return false;
      }
      if (source_.position() - before < 2) broken("a frame of less than its header");
      if (read->kind == FrameRead::Kind::Skipped) continue;
      if (read->length != payload_.size() || read->length > kMaxPayload ||
          source_.position() - before != 2 + read->length) {
        broken("frame length");
      }
      auto event = decode_frame(read->code, payload_, decode_);
      if (!event) continue;
      if (const auto* r = std::get_if<events::ReqResponse>(&*event)) {
        registry_.on_req_response(r->req_id, r->result);
      }
      if (const auto* d = std::get_if<events::Disconnected>(&*event)) {
        const bool permanent = is_permanent(d->reason);
        if (permanent != shutdown_.load()) broken("shutdown flag disagrees with the reason");
        if (authenticated_.load()) broken("still authenticated after a disconnect");
        publish(std::move(*event));
        if (permanent) return false;
        return true;
      }
      publish(std::move(*event));
    }
  }

  MemorySource& source_;
  std::chrono::nanoseconds progress_timeout_;  // zero: a frame that stalls once fails
  std::shared_ptr<std::atomic<bool>> abnormal_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventRing> ring_;
  Poller poller_;
  std::atomic<bool> authenticated_{false}, shutdown_{false};
  ContractMap contracts_;
  DeltaState delta_;
  FixedRandom random_;
  DecodeContext decode_;
  SubscriptionRegistry registry_;
  std::vector<std::uint8_t> payload_;
  std::uint64_t published_ = 0, dropped_ = 0, expected_ = 0, delivered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::size_t slice = (control & 7) == 0 ? 256 : (control & 7);
  MemorySource source({data + 1, size - 1}, slice, (control & 8) != 0, (control & 16) != 0);
  using std::chrono::nanoseconds;
  const nanoseconds progress_timeout = (control & 64) ? nanoseconds(0) : std::chrono::hours(1);
  Session session(source, progress_timeout);
  session.run((control & 32) != 0);
  return 0;
}
