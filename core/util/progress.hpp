// What a long piece of work (a download, a pull cut into bands, a chunk stream) has done so far.
// The work counts where it already knows it; whoever reports on it reads the counts from any
// thread, never waiting for the work: each count is one atomic of its own, read on its own
// (DESIGN.md, "Progress").
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace velqor {

class ProgressCounts {
 public:
  struct Reading {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> bytes_total;  // only where the server says
    std::uint64_t bands_done = 0;
    std::optional<std::uint64_t> bands_total;  // only for work cut into bands
    std::uint64_t rows = 0;
    // Of `bytes`, those of the bands that have ended: what a band's whole is like, for the
    // estimate of how far the others have come (DESIGN.md, "Progress").
    std::uint64_t band_bytes = 0;

    bool operator==(const Reading&) const = default;
  };

  void add_bytes(std::uint64_t n) noexcept { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void add_rows(std::uint64_t n) noexcept { rows_.fetch_add(n, std::memory_order_relaxed); }
  void set_bytes_total(std::uint64_t n) noexcept {
    bytes_total_.store(n, std::memory_order_relaxed);
  }
  void set_bands(std::uint64_t total) noexcept {
    bands_total_.store(total, std::memory_order_relaxed);
  }
  // A band has ended, having received `bytes` (its AttemptTally's counted_bytes()). The bytes
  // are added first: a reading that sees the band ended sees its bytes too, or more.
  void band_done(std::uint64_t bytes = 0) noexcept {
    band_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    bands_done_.fetch_add(1, std::memory_order_release);
  }

  Reading read() const noexcept {
    Reading r;
    r.bytes = bytes_.load(std::memory_order_relaxed);
    r.bands_done = bands_done_.load(std::memory_order_acquire);
    r.band_bytes = band_bytes_.load(std::memory_order_relaxed);
    r.rows = rows_.load(std::memory_order_relaxed);
    if (const auto t = bytes_total_.load(std::memory_order_relaxed); t != kUnknown) {
      r.bytes_total = t;
    }
    if (const auto t = bands_total_.load(std::memory_order_relaxed); t != kUnknown) {
      r.bands_total = t;
    }
    return r;
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> bytes_total_{kUnknown};
  std::atomic<std::uint64_t> bands_done_{0};
  std::atomic<std::uint64_t> bands_total_{kUnknown};
  std::atomic<std::uint64_t> rows_{0};
  std::atomic<std::uint64_t> band_bytes_{0};
};

// One stream's share of the counts over the attempts of its retry sequence. A retried attempt
// receives the same response again from its start, so it adds to the counts only what goes
// beyond the most an earlier attempt had counted: the counts never fall back, and they end at
// what the attempt that succeeded received. Used by one stream (or band) at a time; a null
// `counts` counts nothing.
class AttemptTally {
 public:
  explicit AttemptTally(ProgressCounts* counts) noexcept : counts_(counts) {}

  void begin_attempt() noexcept { bytes_ = rows_ = 0; }
  // The bytes this stream added to the counts: the most any of its attempts received.
  std::uint64_t counted_bytes() const noexcept { return bytes_high_; }
  void bytes(std::uint64_t n) noexcept {
    bytes_ += n;
    if (counts_ != nullptr && bytes_ > bytes_high_) {
      counts_->add_bytes(bytes_ - bytes_high_);
      bytes_high_ = bytes_;
    }
  }
  void rows(std::uint64_t n) noexcept {
    rows_ += n;
    if (counts_ != nullptr && rows_ > rows_high_) {
      counts_->add_rows(rows_ - rows_high_);
      rows_high_ = rows_;
    }
  }

 private:
  ProgressCounts* counts_;
  std::uint64_t bytes_ = 0, rows_ = 0;            // of the current attempt
  std::uint64_t bytes_high_ = 0, rows_high_ = 0;  // the most any attempt counted
};

}  // namespace velqor
