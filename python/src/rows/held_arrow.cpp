#include "rows/held_arrow.hpp"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <utility>

#include "binding/gil.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/fault_points.hpp"
#include "core/util/forced_unwind.hpp"
#include "core/util/process.hpp"
#include "rows/arrow_export.hpp"
#include "runtime/blocking.hpp"

namespace velqor::py {
namespace {

// Every making of a list's rows from its Arrow data, for the tests (a conversion makes none).
const metrics::Counter g_made("velqor.rows.made_from_arrow");

}  // namespace

PyStatus HeldArrow::make(const std::function<void(decode::AnyDecoded&&)>& store) {
  if (made()) return {};
  // The data the making thread reads from (the list keeps it, and converts from it).
  std::shared_ptr<const arrow::TickData> data;
  std::optional<arrow::BatchResult<std::optional<decode::AnyDecoded>>> made_here;
  Ref interrupted;
  bool again = false;
  {
    gil::Release unlocked;
    std::unique_lock lock(m_);
    bool waited = false;
    while (!made()) {
      // In a process forked while a thread of the parent's made the rows, that thread does not
      // exist, and never ends its making: this process makes them.
      if (making_ && forked_since(maker_process_)) making_ = false;
      if (!making_) {
        making_ = true;
        maker_ = std::this_thread::get_id();
        maker_process_ = this_process();
        data = data_;
        break;
      }
      if (maker_ == std::this_thread::get_id()) {
        again = true;
        break;
      }
      if (!waited) {
        waited = true;
        lock.unlock();
        fault_points::hold(fault_points::Point::ArrowRowsWait);
        lock.lock();
        continue;  // the state, not the wake, says what to do
      }
      if (changed_.wait_for(lock, kSignalCheckPeriod,
                            [&] { return made() || !making_; })) {
        continue;
      }
      lock.unlock();
      interrupted = detail::check_signals();
      lock.lock();
      if (interrupted) break;
    }
    if (data) {
      lock.unlock();
      // However the making ends (an unwind of the thread's own cancellation among the ways), the
      // next thread that asks finds it given up, or done.
      struct GiveUp {
        HeldArrow& self;
        ~GiveUp() {
          std::lock_guard relock(self.m_);
          self.making_ = false;
          self.maker_ = {};
          self.maker_process_ = 0;
          self.changed_.notify_all();
        }
      };
      GiveUp give_up{*this};
      fault_points::hold(fault_points::Point::ArrowRowsMaking);
      using Clock = std::chrono::steady_clock;
      std::optional<Clock::time_point> checked;
      {
        // The making's waits for its helpers would act on a cancellation of the thread's inside
        // frames that may not be unwound: it is acted on once the making has ended (below).
        const NoCancel uncancelled;
        made_here = arrow::make_tick_rows(*data, [&] {
          const Clock::time_point now = Clock::now();
          if (checked && now - *checked < kSignalCheckPeriod) return true;
          checked = now;
          interrupted = detail::check_signals();
          return !interrupted;
        });
      }
      if (*made_here && **made_here) {
        // This thread alone writes the rows (it holds the making), and no thread reads them
        // before it finds the mark: the rows first, then the mark (release; made() acquires it).
        // A thread that finds the mark between the two would read no rows; the hold point
        // between them lets a test look there.
        store(std::move(***made_here));
        fault_points::hold(fault_points::Point::ArrowRowsStored);
        made_.store(true, std::memory_order_release);
        g_made.add();
      }
    }
    // A cancellation of the program's (pthread_cancel) is acted on here, without the lock and
    // with the making given up or done, as a blocking call's wait acts on it between two turns.
    if (made_here) pthread_testcancel();
  }
  if (again) {
    return std::unexpected(raise_panic(
        "a typed list's rows were asked for by a signal handler run while this thread makes "
        "them; ask again once the handler has returned"));
  }
  if (interrupted) {
    restore_exception(std::move(interrupted));
    return raised();
  }
  if (made_here && !*made_here) return std::unexpected(raise_batch_error(made_here->error()));
  return {};
}

}  // namespace velqor::py
