// Polling for a state another thread or process reaches in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace velqor::testing {

// Polls `done` every 10 ms for up to 10 s; true as soon as it holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace velqor::testing
