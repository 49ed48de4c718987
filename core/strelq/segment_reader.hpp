// Reading a recording's segments back: the segments of a directory in order, and one segment
// message by message (DESIGN.md, "Recording the feed", gives the rules a reader keeps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/strelq/recording_rows.hpp"

namespace velqor::strelq {

// The segments of a directory in order, or one file given alone. Errors: no such path, no
// segment, a gap in the sequence, two segments of one sequence number.
Result<std::vector<std::filesystem::path>> recording_segments(const std::filesystem::path& path);

// Reads one segment message by message, holding one message at a time. A file that is not a
// recording, one of a newer version, or a damaged one fails with a Decode error naming the file;
// one cut before its schema is whole (empty, say) holds no batch, and `schema_cut()` says so, for
// the caller to refuse or skip. A segment that ends within a message (a crash, a full disk, or
// still being written) ends after its last whole batch, and `tail()` says what it left. So does
// the newest segment of a recording (or a file given alone) whose bytes after its last whole
// message are none (zeros, stray bytes, a message whose first bytes were lost): a torn tail, what
// a write that a crash or a power loss did not finish leaves. Damage that a whole message follows
// (a batch, or the end-of-stream marker that ends the file) lies in the segment's middle, and an
// earlier segment's was never a torn write (a segment is ended and synced before the next one is
// made): both are refused. DESIGN.md ("Recording the feed") gives the rule.
class SegmentReader {
 public:
  // `newest`: the last segment of its recording, or a file given alone.
  static Result<SegmentReader> open(const std::filesystem::path& path, bool newest = true);
  SegmentReader(SegmentReader&& other) noexcept;
  SegmentReader& operator=(SegmentReader&& other) noexcept;
  ~SegmentReader();
  // The next batch's events; an empty vector at the end.
  Result<std::vector<RecordedEvent>> next();
  // The bytes a segment read to its end left after its last whole message: `offset` where they
  // begin, how many, and what they are (empty for part of a message the file ends within).
  struct Tail {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::string torn;
  };
  const std::optional<Tail>& tail() const { return tail_; }
  bool schema_cut() const { return schema_cut_; }
  // The error of a file given alone that is cut before its schema is whole.
  Error refusal() const;
  // The bytes the file holds, as last seen.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SegmentReader() = default;
  // The message at `pos_` into `message_`: false when the file ends before it is whole.
  Result<bool> read_message();
  // The file's bytes from `pos_` up to `size` of them into `message_`: false when it holds fewer.
  Result<bool> fill(std::uint64_t size);
  // The segment ends at `pos_` in bytes that are no whole message: part of one the file ends
  // within, or `damaged` ones (`reason`: what is wrong with the message there; empty where no
  // message begins). What it left, or the refusal of damage that is no torn tail.
  Result<void> end_at_tail(std::string reason = {}, bool damaged = false);
  // What follows `pos_` to the end of the file.
  struct Scan {
    std::optional<std::uint64_t> whole_at;  // where a whole message begins
    bool end_marker = false;                // that message is the end-of-stream marker
    bool zeros = false;                     // every byte of it (before that message) is zero
    bool undecided = false;                 // too many candidates to read them all
  };
  Result<Scan> scan_tail();
  Result<std::size_t> read_at(std::uint64_t at, std::span<std::uint8_t> into);

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> message_;
  std::uint64_t pos_ = 0;   // the end of the last whole message
  std::uint64_t size_ = 0;  // the file's size as last seen
  bool newest_ = true, schema_cut_ = false, ended_ = false;
  std::optional<Tail> tail_;
};

}  // namespace velqor::strelq
