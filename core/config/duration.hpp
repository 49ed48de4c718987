// A configured duration kept exactly as it was set: whole seconds and the nanoseconds below
// them. The settings take counts of milliseconds or seconds up to 2^64 - 1, far beyond the
// ~292 years that std::chrono::nanoseconds holds, and read back what was set; the code that
// waits takes `chrono()`, which saturates there (no wait ever reaches it).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace velqor::config {

class Duration {
 public:
  constexpr Duration() = default;
  // From a chrono duration, as the presets and tests write them (250ms, 30s); a negative
  // duration gives zero.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {  // NOLINT: implicit on purpose
    if (d <= d.zero()) return;
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    secs_ = static_cast<std::uint64_t>(whole.count());
    nanos_ = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count());
  }

  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000));
  }
  static constexpr Duration from_secs(std::uint64_t secs) { return Duration(secs, 0); }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole milliseconds, saturated at 2^64 - 1.
  constexpr std::uint64_t as_millis() const {
    return saturate(static_cast<unsigned __int128>(secs_) * 1000 + nanos_ / 1'000'000,
                    std::numeric_limits<std::uint64_t>::max());
  }
  // The duration to wait for, saturated at std::chrono::nanoseconds::max().
  constexpr std::chrono::nanoseconds chrono() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
        saturate(static_cast<unsigned __int128>(secs_) * 1'000'000'000 + nanos_, kMax)));
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr std::strong_ordering operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
  static constexpr std::uint64_t saturate(unsigned __int128 v, std::uint64_t max) {
    return v > max ? max : static_cast<std::uint64_t>(v);
  }

  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;  // below one second
};

}  // namespace velqor::config
