// Reading a recording's segments back: the segments of a directory in order, and one segment
// message by message (DESIGN.md, "Recording the feed", gives the rules a reader keeps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/arrow/ipc_stream.hpp"
#include "core/error/error.hpp"
#include "core/strelq/recording_rows.hpp"

namespace velqor::strelq {

// The segments of a directory in order, or one file given alone. Errors: no such path, no
// segment, a gap in the sequence, two segments of one sequence number.
Result<std::vector<std::filesystem::path>> recording_segments(const std::filesystem::path& path);

// Reads one segment message by message, holding one message at a time. A file that is not a
// regular file, not a recording (another program's stream), or one of a newer version fails with
// a Decode error naming the file; one cut before its schema is whole (empty, say) holds no batch,
// and `schema_cut()` says so, and one whose schema is damaged (no whole message, no schema, or
// one its checksum, or the first version's columns, say is not as written) holds none either,
// `schema_damage()` saying why: the caller refuses or skips them. Every message of a segment of
// a version after the first carries a checksum, and from the third on its place (the segment's
// number and its ordinal, segment_checksum.hpp); the older versions' are read as they always
// were, but a message that carries a checksum is checked whatever its schema says, and one that
// carries what its schema's version does not (or lacks what it does) is damage. After its schema,
// nothing is refused: a segment ends after its last whole batch before the first bytes that are
// no whole message of a recording (a message the file ends within, zeros, stray bytes, a message
// that fails its checks or its checksum, one out of place, an end-of-stream marker that is not
// the file's end), and `tail()` says what it left, whether whole messages follow, and whether it
// is a torn tail (what a write that a crash or a power loss did not finish leaves: only in the
// newest segment, with nothing whole after it); an earlier segment that ends without its
// end-of-stream marker (cut at a message's end) is damage too. A batch's events are given whole or not at all, and never more of them at once than
// the bytes of their message. DESIGN.md ("Recording the feed") gives the rules.
class SegmentReader {
 public:
  // `newest`: the last segment of its recording, or a file given alone.
  static Result<SegmentReader> open(const std::filesystem::path& path, bool newest = true);
  SegmentReader(SegmentReader&& other) noexcept;
  SegmentReader& operator=(SegmentReader&& other) noexcept;
  ~SegmentReader();
  // The next events of the segment's batches, in order (a batch in one piece or a few); an empty
  // vector at the end.
  Result<std::vector<RecordedEvent>> next();
  // The bytes a segment read to its end left after its last whole message.
  struct Tail {
    enum class Kind : unsigned char {
      Cut,     // part of a message the file ends within (a crash, a copy cut short, a live writer)
      Torn,    // the newest segment's torn tail
      Damage,  // anything else: whole messages follow, or an earlier segment's
      Unended,  // an earlier segment that ends at a message's end, without its end-of-stream marker
    };
    Kind kind = Kind::Cut;
    std::uint64_t offset = 0;  // where the bytes left begin
    std::uint64_t bytes = 0;   // how many
    std::string what;          // what they are ("zeros", a message's fault), quoted bytes escaped
    // The first whole message after the damage, and whether it is the end-of-stream marker that
    // ends the file (the segment had been ended whole).
    std::optional<std::uint64_t> whole_at;
    bool end_marker = false;
    bool undecided = false;  // more candidates after the damage than a scan reads
    bool out_of_place = false;  // the message there is whole and sound, only not where it belongs
  };
  const std::optional<Tail>& tail() const { return tail_; }
  bool schema_cut() const { return schema_cut_; }
  // What is wrong with a schema that is damaged.
  const std::optional<std::string>& schema_damage() const { return schema_damage_; }
  // The error of a file given alone whose schema is cut short or damaged.
  Error refusal() const;
  // The bytes the file holds, as last seen.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // The whole messages read so far, the schema among them (of a segment that carries places).
  std::uint64_t messages_read() const { return ordinal_; }
  // The segment's number its schema's place gives (0 for a version without places).
  std::uint64_t sequence() const { return sequence_; }
  // What the schema says of the segment before it: the messages it ended with.
  std::optional<std::uint64_t> previous_messages() const { return previous_messages_; }

 private:
  SegmentReader() = default;
  // The reader of a segment whose schema is damaged (`why`): it holds no batch.
  SegmentReader schema_damaged(std::string why) &&;
  // The message at `pos_` into `message_`: false when the file ends before it is whole.
  Result<bool> read_message();
  // The file's bytes from `pos_` up to `size` of them into `message_`: false when it holds fewer.
  Result<bool> fill(std::uint64_t size);
  // The segment ends at `pos_` in bytes that are no whole message: part of one the file ends
  // within, or `damaged` ones (`reason`: what is wrong with the message there; empty where no
  // message begins). Sets what it left.
  // `whole`: the message there is whole and sound, only not where it belongs, so never a torn
  // write.
  Result<void> end_at_tail(std::string reason = {}, bool damaged = false, bool whole = false);
  // What is wrong with the whole batch message `message` (its first `used` bytes) where it lies,
  // by what it carries beside its rows (a checksum, a place) and its schema's version: nothing, or
  // the fault, and whether the message is whole and sound but out of place.
  std::optional<std::string> carried_fault(std::span<const std::uint8_t> message,
                                           bool& out_of_place) const;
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
  // The batch of `message_` whose events are being given, from row `next_row_` on.
  std::optional<arrow::ipc::BatchRead> batch_;
  std::int64_t next_row_ = 0;
  std::uint64_t pos_ = 0;   // the end of the last whole message
  std::uint64_t size_ = 0;  // the file's size as last seen
  bool newest_ = true, schema_cut_ = false, ended_ = false;
  int format_ = 1;  // the schema's version: 1 (no checksum), 2 (checksums), 3 on (and places)
  std::uint64_t sequence_ = 0;  // the segment's number, as its schema's place gives it
  std::uint64_t ordinal_ = 0;   // the next message's ordinal (the schema's is 0)
  std::optional<std::uint64_t> previous_messages_;
  bool read_a_batch_ = false;
  // The first event's receive time the file's name gives (a segment's name, as the writer makes
  // it), which its first row must have.
  std::optional<std::uint64_t> named_first_ns_;
  std::optional<std::string> schema_damage_;
  std::optional<Tail> tail_;
};

// What a reader tells of a segment it read to its end and the bytes it left there: which file,
// what the bytes are, from which offset, how many, and what follows them.
std::string left_text(const std::filesystem::path& segment, const SegmentReader::Tail& tail);

// What a reader tells of a segment read whole to its end-of-stream marker, `read` messages (its
// schema among them), whose successor's schema says it ended with `said`: its last batches lost.
std::string lost_end_text(const std::filesystem::path& segment, std::uint64_t read,
                          std::uint64_t said);

}  // namespace velqor::strelq
