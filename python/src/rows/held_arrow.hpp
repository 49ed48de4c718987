// What a typed list made from Arrow data holds until its rows are first asked for (DESIGN.md,
// "Arrow export"): the data, as the list's batch lays it out (core/arrow/tick_import.hpp), and
// the making of the rows from it, once, whichever threads ask and however many at once.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "binding/fault.hpp"
#include "core/arrow/tick_import.hpp"
#include "core/dravoq/decode/decoded_ticks.hpp"

namespace velqor::py {

class HeldArrow {
 public:
  explicit HeldArrow(std::shared_ptr<const arrow::TickData> data) noexcept
      : rows_(data->rows()), data_(std::move(data)) {}
  HeldArrow(const HeldArrow&) = delete;
  HeldArrow& operator=(const HeldArrow&) = delete;

  // The list's length, which the data knows: no row is needed for it.
  std::size_t rows() const noexcept { return rows_; }
  // Whether the rows are made; once they are, the list's rows are read and never change.
  bool made() const noexcept { return made_.load(std::memory_order_acquire); }
  // Any thread, with or without the interpreter's lock: the data while the rows are not made (a
  // reference that keeps it alive), else nullptr, and the list's rows are what to read.
  std::shared_ptr<const arrow::TickData> data() const;

  // With the interpreter's lock: returns once the rows are made. The first thread that asks makes
  // them, without the lock, checking for signals (Ctrl-C) at its start and every
  // kSignalCheckPeriod; `store` is given them (without the lock, before any other thread sees
  // them made), and the data is let go. Another thread that asks meanwhile waits, without the
  // lock, checking for signals at the same period, and makes them itself if the first gave up.
  // The exception a signal handler raised, MemoryError where memory runs out, or RuntimeError
  // where the making thread asks again from a signal handler its own check ran: the rows are not
  // made then, and the data stays for the next ask. A process forked while another thread made
  // them makes them itself.
  PyStatus make(const std::function<void(decode::AnyDecoded&&)>& store);

 private:
  const std::size_t rows_;
  mutable std::mutex m_;
  std::condition_variable changed_;  // the rows made, or their making given up
  std::shared_ptr<const arrow::TickData> data_;
  std::atomic<bool> made_{false};
  bool making_ = false;
  std::thread::id maker_;
  pid_t maker_process_ = 0;  // the process of the making thread
};

}  // namespace velqor::py
