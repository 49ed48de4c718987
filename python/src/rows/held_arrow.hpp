// What a typed list made from Arrow data holds (DESIGN.md, "Arrow export"): the data, as the
// list's batch lays it out (core/arrow/tick_import.hpp), for the list's whole life, and the making
// of its rows from it at the first row access, once, whichever threads ask and however many at
// once. The rows are a view for row access beside the data: the list never changes, so every
// conversion starts from the data, before the rows are made and after.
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
  // Whether the rows are made; once they are, the list's rows are read and never change. The
  // mark is set (release) only once the rows are stored, and read here (acquire), so a thread
  // that finds it finds the rows.
  bool made() const noexcept { return made_.load(std::memory_order_acquire); }
  // Any thread, with or without the interpreter's lock: the data, which never changes.
  const std::shared_ptr<const arrow::TickData>& data() const noexcept { return data_; }

  // With the interpreter's lock: returns once the rows are made. The first thread that asks makes
  // them, without the lock, checking for signals (Ctrl-C) at its start and every
  // kSignalCheckPeriod; `store` is given them (without the lock, before any other thread sees
  // them made: no other thread reads them until it finds them made). Another thread that asks meanwhile waits, without the
  // lock, checking for signals at the same period, and makes them itself if the first gave up.
  // The exception a signal handler raised, MemoryError where memory runs out, or RuntimeError
  // where the making thread asks again from a signal handler its own check ran: the rows are not
  // made then, and the data stays for the next ask. A process forked while another thread made
  // them makes them itself.
  PyStatus make(const std::function<void(decode::AnyDecoded&&)>& store);

 private:
  const std::size_t rows_;
  const std::shared_ptr<const arrow::TickData> data_;
  mutable std::mutex m_;
  std::condition_variable changed_;  // the rows made, or their making given up
  std::atomic<bool> made_{false};
  bool making_ = false;
  std::thread::id maker_;
  pid_t maker_process_ = 0;  // the process of the making thread
};

}  // namespace velqor::py
