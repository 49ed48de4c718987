// The tap on the dispatcher's path: each dispatcher's end of a Recorder, which copies every event
// it delivers into a lane of its own (no lock, no allocation, no reference counted per event),
// waits for the writer after its pass while the lane is past its bound, and tells the program
// when the recording falls behind (DESIGN.md, "Recording the feed").
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "core/strelq/events.hpp"
#include "core/strelq/recorder.hpp"

namespace velqor::strelq {

// Used by one dispatcher thread. Its events reach the writer in the order tapped; a Tap's end
// hands over what it holds.
class Recorder::Tap {
 public:
  explicit Tap(std::shared_ptr<Recorder> recorder);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  const std::shared_ptr<Recorder>& recorder() const { return recorder_; }
  // Copies the event, stamped with its receive time, or a session event with the time now
  // (never before the latest time recorded); never waits. A data event's copy borrows a copy
  // of its contract that its block makes once, so that no reference is counted per event and
  // the writer never reads the feed's own contract, whose count the other threads change.
  void operator()(const StreamEvent& event);
  // After a pass: while the lane is past its bound, waits for the writer (in slices, until
  // `halt`); the report of the first wait of a stretch is then taken by take_report().
  void wait_for_room(const std::atomic<bool>& halt);
  // A RecordingBehind or RecordingError event to deliver, once each.
  std::optional<StreamEvent> take_report();
  // How long the dispatcher may idle before its next look: until the oldest event known not
  // yet written has waited `flush` (as wait_for_room last found it), none while a report
  // waits to be delivered.
  std::chrono::nanoseconds due_in() const;

 private:
  void next_block();
  void closed(const StreamEvent& event);

  std::shared_ptr<Recorder> recorder_;
  Lane* lane_;
};

}  // namespace velqor::strelq
