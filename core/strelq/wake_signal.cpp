#include "core/strelq/wake_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velqor::strelq {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() const {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // Fails only with the counter near its maximum, which leaves it raised all the same.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::take() const {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  // Fails with EAGAIN when it was not raised: already taken.
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

}  // namespace velqor::strelq
