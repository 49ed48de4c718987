// A signal that one thread raises and another finds while it waits for a socket: an eventfd,
// readable from its first raise until it is taken. Where none can be made (no descriptor left),
// raising does nothing and the waiter waits as it would without it.
#pragma once

namespace velqor::strelq {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise() const;
  // Clears the signal; the next wait on fd() waits again until the next raise.
  void take() const;
  // For poll(): readable while raised; -1 without a signal.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace velqor::strelq
