#include "core/strelq/recorder_tap.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/strelq/recorder_lanes.hpp"
#include "core/strelq/recording_rows.hpp"

namespace velqor::strelq {
namespace {

using namespace events;
using detail::kBlockEvents;
using detail::kPinSlots;
using detail::steady_ns;

constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::uint64_t now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// A data event's copy that borrows the contract `c` (an alias owning nothing: no count moves).
ContractRef borrowed(const Contract* c) { return ContractRef(ContractRef(), c); }
Quote borrowing(const Quote& e, const Contract* c) {
  return {e.ms_of_day, e.bid_size,      e.bid_exchange, e.bid,  e.bid_condition,  e.ask_size,
          e.ask_exchange, e.ask, e.ask_condition, e.date, e.received_at_ns, borrowed(c)};
}
Trade borrowing(const Trade& e, const Contract* c) {
  return {e.ms_of_day, e.sequence, e.condition,      e.size,
          e.exchange,  e.price,    e.date, e.received_at_ns, borrowed(c)};
}
OpenInterest borrowing(const OpenInterest& e, const Contract* c) {
  return {e.ms_of_day, e.open_interest, e.date, e.received_at_ns, borrowed(c)};
}
Ohlcvc borrowing(const Ohlcvc& e, const Contract* c) {
  return {e.ms_of_day, e.open,  e.high, e.low,           e.close,
          e.volume,    e.count, e.date, e.received_at_ns, borrowed(c)};
}
MarketValue borrowing(const MarketValue& e, const Contract* c) {
  return {e.ms_of_day, e.market_bid, e.market_ask,      e.market_price,
          e.date,      e.received_at_ns, borrowed(c)};
}
IndexMarketValue borrowing(const IndexMarketValue& e, const Contract* c) {
  return {e.ms_of_day, e.market_price, e.date, e.received_at_ns, borrowed(c)};
}

template <class T>
concept BorrowsContract = requires(const T& e) { borrowing(e, nullptr); };

}  // namespace

Recorder::Block* Recorder::fresh_block() {
  if (free_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    free_.push_back(blocks_.back().get());
  }
  Block* b = free_.back();
  free_.pop_back();
  b->count.store(0, std::memory_order_relaxed);
  b->taken = 0;
  return b;
}

void Recorder::settle_failed(Lane& lane) {
  lane.settled = true;
  if (!failed_) return;
  // The writer takes nothing more: what it never took of this lane was never written.
  lane.failed = true;
  not_written_.fetch_add(lane.published - lane.taken.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
}

Recorder::Tap::Tap(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {
  Recorder& r = *recorder_;
  auto lane = std::make_unique<Lane>();
  std::lock_guard lock(r.mutex_);
  lane->block = r.fresh_block();
  lane->block->lane = lane.get();
  lane_ = lane.get();
  r.lanes_.push_back(std::move(lane));
}

Recorder::Tap::~Tap() {
  Recorder& r = *recorder_;
  std::lock_guard lock(r.mutex_);
  Lane& l = *lane_;
  if (r.failed_ && !l.settled) r.settle_failed(l);
  Block* b = l.block;
  b->lane = nullptr;
  if (!r.closed_.load(std::memory_order_relaxed)) {
    // The writer's next take writes what it has not taken of it (what it has is the writer's
    // to know), then frees it.
    r.handed_.push_back(b);
    r.handed_events_ += b->count.load(std::memory_order_relaxed);
  }
  r.handed_total_ += b->count.load(std::memory_order_relaxed);
  for (Block* h : r.handed_) {
    if (h->lane == lane_) h->lane = nullptr;
  }
  std::erase_if(r.lanes_, [&](const auto& p) { return p.get() == lane_; });
}

void Recorder::Tap::operator()(const StreamEvent& event) {
  if (recorder_->closed_.load(std::memory_order_relaxed)) [[unlikely]] {
    return closed(event);
  }
  Lane& l = *lane_;
  Block& b = *l.block;
  const std::uint32_t n = b.count.load(std::memory_order_relaxed);
  Block::Slot& slot = b.slots[n];
  std::visit(
      [&](const auto& e) {
        if constexpr (BorrowsContract<std::decay_t<decltype(e)>>) {
          // A data event's own receive time, read from the alternative already visited.
          slot.at = e.received_at_ns;
          // Copied once a block (a contract's slot in the cache notes it), not once an event.
          const Contract* c = e.contract.get();
          const std::size_t at =
              (reinterpret_cast<std::uintptr_t>(c) / alignof(Contract)) % kPinSlots;
          if (c != nullptr && l.pinned[at] != c) {
            l.copies[at] = &b.contracts.emplace_back(*c);
            l.pinned[at] = c;
          }
          slot.event = borrowing(e, c != nullptr ? l.copies[at] : nullptr);
        } else {
          slot.at = now_ns();
          slot.event = e;
        }
      },
      event);
  b.count.store(n + 1, std::memory_order_release);
  // The first event since the writer took all before it is marked: a clock read a take.
  const std::uint64_t index = l.published++;
  if (index == 0 || l.taken.load(std::memory_order_relaxed) > l.mark_index) {
    l.mark(index, steady_ns());
  }
  if (n + 1 == kBlockEvents) next_block();
}

void Recorder::Tap::next_block() {
  Recorder& r = *recorder_;
  Lane& l = *lane_;
  bool wake = false;
  {
    std::lock_guard lock(r.mutex_);
    if (r.closed_.load(std::memory_order_relaxed)) {
      // The taps from here on see it closed.
      if (!l.settled) r.settle_failed(l);
      return;
    }
    r.handed_.push_back(l.block);
    r.handed_events_ += kBlockEvents;
    r.handed_total_ += kBlockEvents;
    l.block = r.fresh_block();
    l.block->lane = &l;
    wake = r.handed_events_ >= kRecordingBatchRows;
  }
  l.pinned.fill(nullptr);
  if (wake) r.wake_.notify_one();
}

void Recorder::Tap::closed(const StreamEvent&) {
  Lane& l = *lane_;
  if (!l.settled) {
    std::lock_guard lock(recorder_->mutex_);
    recorder_->settle_failed(l);
  }
  if (l.failed) recorder_->not_written_.fetch_add(1, std::memory_order_relaxed);
}

void Recorder::Tap::wait_for_room(const std::atomic<bool>& halt) {
  Recorder& r = *recorder_;
  Lane& l = *lane_;
  // How long, at least, the oldest event not yet written has waited since it arrived: past
  // `flush` the loss bound the program chose no longer holds, which it is told once a stretch.
  // The writer's bound covers what it took and has not written; the lane's mark what it has not
  // taken yet (a mark the writer took past stands for nothing: the oldest event left is then
  // bounded by now).
  std::int64_t since = r.unwritten_since_.load(std::memory_order_relaxed);
  if (const std::uint64_t taken = l.taken.load(std::memory_order_acquire); l.published > taken) {
    if (l.mark_index < taken) l.mark(taken, steady_ns());
    since = since == 0 ? l.mark_ns : std::min(since, l.mark_ns);
  }
  const std::int64_t flush = std::chrono::nanoseconds(r.settings_.flush).count();
  std::uint64_t unwritten_ms = 0;
  l.late_at = since == 0 ? 0 : since + flush;
  if (since != 0) {
    // Read after the marks, which were read after their events came: never more than the age.
    const std::int64_t waited = steady_ns() - since;
    if (waited > flush) unwritten_ms = static_cast<std::uint64_t>(waited / 1'000'000);
  }
  if (unwritten_ms == 0) {
    l.late = false;
  } else if (!l.late) {
    l.late = true;
    std::lock_guard lock(r.mutex_);
    if (!r.closed_.load(std::memory_order_relaxed)) r.report_behind(unwritten_ms);
  }
  const std::size_t bound = r.settings_.queue_bound;
  auto past_bound = [&] { return l.published - l.taken.load(std::memory_order_acquire) >= bound; };
  if (!past_bound()) {
    l.behind = false;
    return;
  }
  std::unique_lock lock(r.mutex_);
  if (r.closed_.load(std::memory_order_relaxed)) return;
  r.waits_.fetch_add(1, std::memory_order_relaxed);
  if (!l.behind) {
    l.behind = true;
    r.report_behind(unwritten_ms);
  }
  r.wanted_ = true;
  r.wake_.notify_one();
  while (past_bound() && !r.failed_ && !r.stopping_ && !halt.load()) {
    r.room_.wait_for(lock, kWaitSlice);
  }
}

void Recorder::report_behind(std::uint64_t unwritten_ms) {
  // One report waits at a time: a later one brings it up to date (a failure's stays as it is).
  if (!report_) report_ = events::RecordingBehind{0, 0};
  if (auto* behind = std::get_if<events::RecordingBehind>(&*report_)) {
    behind->waits = waits_.load();
    behind->unwritten_ms = std::max(behind->unwritten_ms, unwritten_ms);
  }
  has_report_.store(true, std::memory_order_relaxed);
}

std::chrono::nanoseconds Recorder::Tap::due_in() const {
  // A report to deliver is due at once; so is the check once the oldest event waits too long.
  if (recorder_->has_report_.load(std::memory_order_relaxed)) return std::chrono::nanoseconds(0);
  if (lane_->late_at == 0 || lane_->late) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(std::max<std::int64_t>(lane_->late_at - steady_ns(), 0));
}

std::optional<StreamEvent> Recorder::Tap::take_report() {
  Recorder& r = *recorder_;
  if (!r.has_report_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(r.mutex_);
  // A failure's report comes once the events before it are counted.
  if (r.failed_ && !lane_->settled) r.settle_failed(*lane_);
  r.has_report_.store(false, std::memory_order_relaxed);
  return std::exchange(r.report_, std::nullopt);
}

}  // namespace velqor::strelq
