#include "core/strelq/segment_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/arrow/ipc_stream.hpp"
#include "core/strelq/segment_checksum.hpp"
#include "core/strelq/segment_names.hpp"
#include "core/util/text.hpp"

namespace velqor::strelq {

namespace {
Error bad_file(const std::filesystem::path& path, std::string_view why) {
  return Error::codec(fmt::format("{} is not a velqor recording: {}", path.string(), why));
}
}  // namespace

Result<std::vector<std::filesystem::path>> recording_segments(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return std::vector<std::filesystem::path>{path};
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(Error::invalid_value(
        "path", fmt::format("{} is neither a recording's directory nor a segment", path.string())));
  }
  std::map<std::uint64_t, std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    const auto seq = segment_sequence(entry.path().filename().string());
    if (!seq) continue;
    if (auto [at, fresh] = found.try_emplace(*seq, entry.path()); !fresh) {
      // Two recordings in one directory (or a copy beside its original): which one belongs in
      // the sequence is the program's to say.
      auto [first, second] = std::minmax(at->second, entry.path());
      return std::unexpected(Error::codec(fmt::format(
          "{} holds two segments numbered {}: {} and {}; a recording has one of each number (move "
          "the one that does not belong to a directory of its own)",
          path.string(), *seq, first.filename().string(), second.filename().string())));
    }
  }
  if (ec) {
    return std::unexpected(
        Error::Io{ec.value(), fmt::format("cannot read {}: {}", path.string(), ec.message())});
  }
  if (found.empty()) {
    return std::unexpected(
        Error::invalid_value("path", fmt::format("{} holds no recording segment", path.string())));
  }
  std::vector<std::filesystem::path> out;
  std::uint64_t expected = 1;
  for (const auto& [seq, p] : found) {
    if (seq != expected) {
      return std::unexpected(Error::codec(fmt::format(
          "{} has a gap in its segments: segment {} is missing (the next is {})", path.string(),
          expected, p.filename().string())));
    }
    out.push_back(p);
    ++expected;
  }
  return out;
}

SegmentReader::SegmentReader(SegmentReader&& other) noexcept { *this = std::move(other); }

SegmentReader& SegmentReader::operator=(SegmentReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    // The batch's views point into the message's bytes, which the move hands over as they are.
    message_ = std::move(other.message_);
    batch_ = std::move(other.batch_);
    next_row_ = other.next_row_;
    pos_ = other.pos_;
    size_ = other.size_;
    newest_ = other.newest_;
    format_ = other.format_;
    sequence_ = other.sequence_;
    ordinal_ = other.ordinal_;
    previous_messages_ = other.previous_messages_;
    read_a_batch_ = other.read_a_batch_;
    named_first_ns_ = other.named_first_ns_;
    schema_cut_ = other.schema_cut_;
    schema_damage_ = std::move(other.schema_damage_);
    ended_ = other.ended_;
    tail_ = std::move(other.tail_);
  }
  return *this;
}


SegmentReader::~SegmentReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SegmentReader::read_at(std::uint64_t at, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd_, into.data() + got, into.size() - got,
                              static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      return std::unexpected(Error::Io{code, fmt::format("cannot read {}: {}", path_.string(),
                                                         std::generic_category().message(code))});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<bool> SegmentReader::fill(std::uint64_t size) {
  const std::size_t held = message_.size();
  if (size <= held) return true;
  auto looked_again = [&] {
    // A segment still being written grows, and one whose write failed is cut back.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = std::max(pos_, static_cast<std::uint64_t>(st.st_size));
  };
  if (size > size_ - pos_) {
    looked_again();
    if (size > size_ - pos_) {
      // Fewer bytes than a message's prefix: what there is, for the caller to tell a cut prefix
      // from bytes that begin no message.
      if (held < 8 && size_ - pos_ > held) {
        message_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos_, 8)));
        auto got = read_at(pos_ + held, std::span(message_).subspan(held));
        if (!got) return std::unexpected(std::move(got.error()));
        message_.resize(held + *got);
      }
      return false;
    }
  }
  message_.resize(static_cast<std::size_t>(size));  // no more than the file holds
  auto got = read_at(pos_ + held, std::span(message_).subspan(held));
  if (!got) return std::unexpected(std::move(got.error()));
  if (held + *got < message_.size()) {
    message_.resize(held + *got);
    looked_again();
    return false;
  }
  return true;
}

Result<bool> SegmentReader::read_message() {
  message_.clear();
  while (true) {
    const arrow::ipc::Extent e = arrow::ipc::message_extent(message_);
    auto filled = fill(e.size);
    if (!filled || !*filled) return filled;
    if (e.whole) return true;
  }
}

Error SegmentReader::refusal() const {
  if (schema_damage_) return bad_file(path_, *schema_damage_);
  return bad_file(path_, size_ == 0 ? "it is empty" : "it ends before its schema is whole");
}

SegmentReader SegmentReader::schema_damaged(std::string why) && {
  schema_damage_ = std::move(why);
  ended_ = true;
  message_ = {};
  return std::move(*this);
}

Result<SegmentReader> SegmentReader::open(const std::filesystem::path& path, bool newest) {
  SegmentReader r;
  r.path_ = path;
  r.newest_ = newest;
  // Without waiting for a writer: a FIFO (or a device) in a segment's place blocks a plain open,
  // where a Ctrl-C then cuts it short, and it is refused here at once.
  r.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (r.fd_ < 0 || ::fstat(r.fd_, &st) != 0) {
    const int code = errno;
    return std::unexpected(Error::Io{code, fmt::format("cannot open {}: {}", path.string(),
                                                       std::generic_category().message(code))});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(bad_file(path, S_ISFIFO(st.st_mode)  ? "it is a FIFO, not a file"
                                          : S_ISDIR(st.st_mode) ? "it is a directory, not a file"
                                                                : "it is not a regular file"));
  }
  r.size_ = static_cast<std::uint64_t>(st.st_size);
  auto whole = r.read_message();
  if (!whole) return std::unexpected(std::move(whole.error()));
  // From here a schema that is not whole and sound is damage: the caller skips the segment in a
  // recording, or refuses a file given alone (refusal()).
  std::size_t used = 0;
  arrow::ipc::Read first = arrow::ipc::read_message(r.message_, nullptr, used);
  if (auto* bad = std::get_if<arrow::ipc::BadRead>(&first)) {
    return std::move(r).schema_damaged(std::move(bad->reason));
  }
  if (std::holds_alternative<arrow::ipc::CutRead>(first)) {
    // A schema has no body: a first message whose metadata is whole and that claims a body the
    // file does not hold is no schema cut short.
    if (arrow::ipc::message_extent(r.message_).whole) {
      return std::move(r).schema_damaged("its first message claims more bytes than it holds");
    }
    // Nor is one that a whole message follows: its first message's length is damaged.
    auto scan = r.scan_tail();
    if (!scan) return std::unexpected(std::move(scan.error()));
    if (scan->whole_at) {
      return std::move(r).schema_damaged(fmt::format(
          "its first message claims more bytes than the file holds, yet a whole message follows "
          "at offset {}",
          *scan->whole_at));
    }
    // Nothing to tell it by: the caller refuses it, or skips it as a segment cut as it was made.
    r.schema_cut_ = r.ended_ = true;
    r.message_ = {};
    return r;
  }
  const auto* schema = std::get_if<arrow::ipc::SchemaRead>(&first);
  if (!schema) return std::move(r).schema_damaged("it does not begin with a schema");
  // A schema's checksum is judged before anything it says: a sound one says it is as written (a
  // version this reader does not know is then a newer one), a wrong one that it is damaged.
  const Checksum checksum = checksum_of(std::span(r.message_).first(used));
  if (checksum == Checksum::Wrong) {
    return std::move(r).schema_damaged("its schema's checksum does not match its bytes");
  }
  std::optional<std::string> version;
  for (const auto& [k, v] : schema->metadata) {
    if (k == kRecordingKey) version = v;
  }
  if (!version) {
    // Another program's stream, or a recording's schema whose metadata was lost: without a
    // checksum to vouch for it, the one is as likely as the other.
    if (checksum == Checksum::None) {
      return std::move(r).schema_damaged("its schema does not mark a recording");
    }
    return std::unexpected(bad_file(path, "its schema does not mark a recording"));
  }
  // A version as a writer writes it is a number; any other bytes are quoted, escaped.
  const bool number = !version->empty() && version->size() <= 20 &&
                      std::all_of(version->begin(), version->end(), ::isdigit);
  const std::string shown = number ? *version : text::quoted_excerpt(*version);
  if (checksum == Checksum::None && *version != kUncheckedVersion) {
    // Every version after the first gives its schema a checksum: one without is damaged (its
    // key's bytes, or the version's), or another program's copy of a recording.
    return std::move(r).schema_damaged(fmt::format(
        "its schema claims format version {} yet has no checksum, as every version after {} has",
        shown, kUncheckedVersion));
  }
  if (checksum == Checksum::Sound && *version == kUncheckedVersion) {
    // The first version's writer gave no message a checksum: a schema that has one yet claims
    // that version is another version's, its version's bytes damaged.
    return std::move(r).schema_damaged(fmt::format(
        "its schema claims format version {} yet has a checksum, as no schema of that version has",
        kUncheckedVersion));
  }
  if (*version != kRecordingVersion && *version != kUnplacedVersion &&
      *version != kUncheckedVersion) {
    return std::unexpected(Error::codec(fmt::format(
        "{} is a recording of format version {}, newer than this velqor reads ({}); upgrade "
        "velqor to read it",
        path.string(), shown, kRecordingVersion)));
  }
  if (schema->schema != *recording_schema()) {
    // Columns that a checksum vouches for are another writer's; without one, damage.
    if (checksum == Checksum::Sound) {
      return std::unexpected(bad_file(path, "its columns are not a recording's"));
    }
    return std::move(r).schema_damaged("its columns are not a recording's");
  }
  r.format_ = *version == kUncheckedVersion ? 1 : *version == kUnplacedVersion ? 2 : 3;
  // From the third version on, the schema is message 0 of its segment, whose number each batch
  // carries too (the file's name is not asked: a program may number a recording's segments
  // anew, and a file given alone has another name).
  const PlaceRead place = place_of(std::span(r.message_).first(used));
  if (r.format_ < 3 && place.found) {
    return std::move(r).schema_damaged(fmt::format(
        "its schema claims format version {} yet carries a place, as no schema of that version "
        "does",
        shown));
  }
  if (r.format_ >= 3) {
    if (!place.place || place.place->message != 0 || place.place->segment == 0) {
      return std::move(r).schema_damaged(
          place.found ? "its schema's place is none a writer gives a schema"
                      : "its schema has no place, as every schema of its version has");
    }
    r.sequence_ = place.place->segment;
    r.previous_messages_ = previous_messages_of(std::span(r.message_).first(used));
  }
  r.named_first_ns_ = segment_first_ns(path.filename().string());
  if (r.format_ >= 3) {
    // The schema says whose it is: its segment's first receive time, which the writer names the
    // file by. A segment that holds no batch (a crash right after its schema) has nothing else to
    // tell another segment's schema in its place (copied, or left) from its own.
    const auto first = first_received_of(std::span(r.message_).first(used));
    if (!first) {
      return std::move(r).schema_damaged(
          "its schema has no first event's receive time, as every schema of its version has");
    }
    if (r.named_first_ns_ && *r.named_first_ns_ != *first) {
      return std::move(r).schema_damaged(
          "its schema is another segment's: the first event's receive time it gives is not the "
          "one its name gives");
    }
  }
  r.ordinal_ = 1;
  r.pos_ = used;
  return r;
}

Result<std::vector<RecordedEvent>> SegmentReader::next() {
  while (true) {
    if (batch_) {
      // A batch's events a piece at a time, each piece no more events than its message has bytes
      // (an event takes more memory than the fewest bytes a row can take, its buffers shared).
      const auto piece = static_cast<std::int64_t>(
          std::max<std::size_t>(1, message_.size() / sizeof(RecordedEvent)));
      const std::int64_t from = next_row_;
      const std::int64_t to = batch_->rows - from > piece ? from + piece : batch_->rows;
      auto events = events_of_rows(*batch_, from, to);
      next_row_ = to;
      if (to == batch_->rows) batch_.reset();
      if (!events) return std::unexpected(std::move(events.error()));
      if (!events->empty()) return events;
      continue;
    }
    if (ended_) break;
    auto whole = read_message();
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) {
      // A segment not ended (a crash) is whole when its bytes end where a message does; but only
      // the newest segment may be one a crash left open: an earlier one was ended and synced,
      // end-of-stream marker included, before the next was made.
      ended_ = true;
      if (pos_ < size_) {
        if (auto left = end_at_tail(); !left) return std::unexpected(std::move(left.error()));
      } else if (!newest_) {
        Tail t;
        t.kind = Tail::Kind::Unended;
        t.offset = pos_;
        t.what = "its end-of-stream marker is missing";
        tail_ = std::move(t);
      }
      break;
    }
    std::size_t used = 0;
    arrow::ipc::Read r = arrow::ipc::read_message(message_, recording_schema().get(), used);
    if (auto* bad = std::get_if<arrow::ipc::BadRead>(&r)) {
      ended_ = true;
      // Bytes that begin no message say nothing of their own (the reader would call them no
      // stream); a damaged message says what is wrong with it.
      std::uint32_t marker = 0;
      std::memcpy(&marker, message_.data(), 4);  // whole: at least its 8-byte prefix
      std::string what = marker == 0xFFFFFFFFu ? std::move(bad->reason) : std::string();
      if (auto left = end_at_tail(std::move(what), true); !left) {
        return std::unexpected(std::move(left.error()));
      }
      break;
    }
    if (std::holds_alternative<arrow::ipc::EndRead>(r)) {
      ended_ = true;
      // The writer writes nothing after the end-of-stream marker: one that bytes follow is no
      // end the writer wrote (the first bytes of a batch whose rest was zeroed read as one).
      struct stat st {};
      if (::fstat(fd_, &st) == 0) size_ = std::max(pos_, static_cast<std::uint64_t>(st.st_size));
      if (size_ - pos_ > used) {
        if (auto left = end_at_tail("an end-of-stream marker that is not the file's end", true);
            !left) {
          return std::unexpected(std::move(left.error()));
        }
        break;
      }
      pos_ += used;
      break;
    }
    // A message whole to the format's rules that holds no recording's rows (a second schema, a
    // batch whose body's pages were never written, one whose bytes are not those its checksum was
    // taken of) is damaged as well.
    std::string bad;
    bool out_of_place = false;
    if (std::holds_alternative<arrow::ipc::SchemaRead>(r)) {
      bad = "it holds a second schema";
    } else if (auto carried = carried_fault(std::span(message_).first(used), out_of_place)) {
      bad = std::move(*carried);
    } else if (auto checked = check_recorded_rows(std::get<arrow::ipc::BatchRead>(r)); !checked) {
      const auto* decode = checked.error().get<Error::Decode>();
      bad = decode ? decode->message : checked.error().display();
    } else if (const auto& batch = std::get<arrow::ipc::BatchRead>(r);
               named_first_ns_ && batch.rows != 0 && !read_a_batch_ &&
               received_at(batch, 0) != *named_first_ns_) {
      // The writer names a segment by its first event's receive time: one whose first event is
      // another holds another segment's bytes (a copy in its place), not the events its name
      // promises.
      bad = "its first event's receive time is not the one its name gives";
    }
    if (!bad.empty()) {
      ended_ = true;
      if (auto left = end_at_tail(std::move(bad), true, out_of_place); !left) {
        return std::unexpected(std::move(left.error()));
      }
      break;
    }
    pos_ += used;
    ++ordinal_;
    read_a_batch_ = read_a_batch_ || std::get<arrow::ipc::BatchRead>(r).rows != 0;
    batch_ = std::move(std::get<arrow::ipc::BatchRead>(r));
    next_row_ = 0;
  }
  // Done with the file: what it held is given back.
  message_ = {};
  return std::vector<RecordedEvent>{};
}

std::optional<std::string> SegmentReader::carried_fault(std::span<const std::uint8_t> message,
                                                        bool& out_of_place) const {
  // A checksum is judged wherever one is carried: damage to a schema's version must not turn
  // the checks of its batches off.
  const Checksum checksum = checksum_of(message);
  if (checksum == Checksum::Wrong) return "a batch's checksum does not match its bytes";
  const PlaceRead place = place_of(message);
  if (format_ == 1) {
    if (checksum == Checksum::None && !place.found) return std::nullopt;
    return fmt::format(
        "a batch carries a checksum or a place, as no batch of format version {} does (its "
        "schema's version is damaged)",
        kUncheckedVersion);
  }
  if (checksum == Checksum::None) return "a batch has no checksum";
  if (format_ == 2) {
    if (!place.found) return std::nullopt;
    return fmt::format(
        "a batch carries a place, as no batch of format version {} does (its schema's version is "
        "damaged)",
        kUnplacedVersion);
  }
  if (!place.found) return "a batch has no place, as every batch of its version has";
  if (!place.place) return "a batch's place is none a writer gives";
  const Place here{sequence_, ordinal_};
  if (*place.place == here) return std::nullopt;
  // Whole and sound, only elsewhere: a message duplicated, swapped or copied from another
  // segment.
  out_of_place = true;
  return fmt::format(
      "a batch out of place: message {} of segment {} where message {} of segment {} belongs (a "
      "message duplicated, swapped or moved)",
      place.place->message, place.place->segment, here.message, here.segment);
}

namespace {
// A scan of a tail for a whole message after its damage reads at most this many bytes of
// candidates beyond the tail's own (each message that a marker begins there, read whole): past it
// the tail is taken for one that holds messages, and the segment is refused.
constexpr std::uint64_t kScanSlack = 16u << 20;
constexpr std::size_t kScanChunk = 1u << 20;
}  // namespace

Result<SegmentReader::Scan> SegmentReader::scan_tail() {
  Scan out;
  // Every message of a segment begins on an 8-byte boundary of the file (each is a multiple of 8
  // bytes long), and the one at `pos_` is the damaged one: those after it are looked for from
  // the next boundary.
  const std::uint64_t first = ((pos_ + 7) & ~std::uint64_t{7}) + 8;
  std::uint64_t budget = size_ - pos_ + kScanSlack;
  std::uint64_t nonzero = UINT64_MAX;  // the first byte of the tail that is not zero
  // Found a whole message at `q`: the damage is the bytes before it.
  auto found = [&](std::uint64_t q, bool end_marker) {
    out.whole_at = q;
    out.end_marker = end_marker;
    out.zeros = nonzero >= q;
    return out;
  };
  std::vector<std::uint8_t> chunk, candidate;
  for (std::uint64_t at = pos_; at < size_;) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, size_ - at)));
    auto got = read_at(at, chunk);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;  // cut back meanwhile
    chunk.resize(*got);
    if (nonzero == UINT64_MAX) {
      const auto it = std::find_if(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b; });
      if (it != chunk.end()) nonzero = at + static_cast<std::uint64_t>(it - chunk.begin());
    }
    const std::uint64_t end = at + chunk.size();
    for (std::uint64_t q = std::max(first, (at + 7) & ~std::uint64_t{7}); q + 8 <= size_ && q < end;
         q += 8) {
      std::uint8_t prefix[8];
      if (q + 8 <= end) {
        std::memcpy(prefix, chunk.data() + (q - at), 8);
      } else {
        auto n = read_at(q, prefix);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < 8) break;
      }
      std::uint32_t marker = 0, length = 0;
      std::memcpy(&marker, prefix, 4);
      std::memcpy(&length, prefix + 4, 4);
      if (marker != 0xFFFFFFFFu) continue;
      if (length == 0) {
        // The end-of-stream marker counts where it ends the file, as the writer leaves it.
        if (q + 8 == size_) return found(q, true);
        continue;
      }
      if (length % 8 != 0 || std::uint64_t{length} + 8 > size_ - q) continue;
      // A candidate: its prefix and metadata, then the whole message they claim.
      candidate.assign(prefix, prefix + 8);
      for (std::uint64_t want = 8 + std::uint64_t{length}; want > candidate.size();) {
        if (want > size_ - q) break;  // claims more than the file holds: no whole message
        const std::size_t held = candidate.size();
        if (want - held > budget) {
          out.undecided = true;
          return out;
        }
        candidate.resize(static_cast<std::size_t>(want));
        auto n = read_at(q + held, std::span(candidate).subspan(held));
        if (!n) return std::unexpected(std::move(n.error()));
        budget -= *n;
        if (held + *n < candidate.size()) break;
        const arrow::ipc::Extent e = arrow::ipc::message_extent(candidate);
        if (e.size > candidate.size()) {
          want = e.size;
          continue;
        }
        std::size_t used = 0;
        const arrow::ipc::Read r =
            arrow::ipc::read_message(candidate, recording_schema().get(), used);
        if (!std::holds_alternative<arrow::ipc::BadRead>(r) &&
            !std::holds_alternative<arrow::ipc::CutRead>(r) &&
            (std::holds_alternative<arrow::ipc::EndRead>(r) ||
             (format_ >= 2 ? checksum_of(std::span(candidate).first(used)) == Checksum::Sound
                           : checksum_of(std::span(candidate).first(used)) != Checksum::Wrong))) {
          return found(q, false);
        }
      }
    }
    at = end;
  }
  out.zeros = nonzero == UINT64_MAX;
  return out;
}

Result<void> SegmentReader::end_at_tail(std::string reason, bool damaged, bool whole) {
  message_ = {};
  auto scan = scan_tail();
  if (!scan) return std::unexpected(std::move(scan.error()));
  Tail t;
  t.offset = pos_;
  t.bytes = size_ - pos_;
  t.whole_at = scan->whole_at;
  t.end_marker = scan->end_marker;
  t.undecided = scan->undecided;
  t.out_of_place = whole;
  const bool followed = scan->whole_at || scan->undecided;
  if (!damaged && !followed) {
    t.kind = Tail::Kind::Cut;  // what a crash or a copy cut short leaves, in any segment
  } else {
    t.what = !damaged          ? std::string("a message cut short")
             : !reason.empty() ? std::move(reason)
             : scan->zeros     ? std::string("zeros")
                               : std::string("bytes that begin no message");
    // Only the newest segment was written after its last sync; an earlier one was ended and
    // synced, end-of-stream marker included, before the next was made.
    // Nor does a write a crash cut short leave a whole, sound message out of place.
    t.kind = newest_ && !followed && !whole ? Tail::Kind::Torn : Tail::Kind::Damage;
  }
  tail_ = std::move(t);
  return {};
}

std::string left_text(const std::filesystem::path& segment, const SegmentReader::Tail& t) {
  using Kind = SegmentReader::Tail::Kind;
  if (t.kind == Kind::Cut) {
    return fmt::format(
        "recording segment {} was cut short (a crash, or it is still being written): its events "
        "up to its last whole batch were read; the {} bytes from offset {} (part of a message) "
        "were left",
        segment.string(), t.bytes, t.offset);
  }
  if (t.kind == Kind::Torn) {
    return fmt::format(
        "recording segment {} ends in a torn tail ({}: a write that a crash or a power loss did "
        "not finish): its events up to its last whole batch were read; the {} bytes from offset "
        "{} were left",
        segment.string(), t.what, t.bytes, t.offset);
  }
  if (t.kind == Kind::Unended) {
    return fmt::format(
        "recording segment {} is damaged at offset {} ({}): it ends after its last whole batch, "
        "where an earlier segment ends with its end-of-stream marker (each is ended and synced "
        "before the next one is made), so what followed it is lost: its events up to that batch "
        "were read",
        segment.string(), t.offset, t.what);
  }
  std::string after;
  if (t.end_marker) {
    after = fmt::format(
        ", its end-of-stream marker at offset {} among them (it was ended whole: damage inside "
        "the segment, not a torn tail)",
        *t.whole_at);
  } else if (t.whole_at) {
    after = fmt::format(
        ", whole batches among them from offset {} on (damage inside the segment, not a torn "
        "tail)",
        *t.whole_at);
  } else if (t.undecided) {
    after = ", more bytes that look like messages among them than a torn tail holds";
  } else if (t.out_of_place) {
    after = " (a whole message where another belongs, which no write that a crash cut short "
            "leaves: damage, not a torn tail)";
  } else {
    after = " (an earlier segment is ended and synced before the next one is made: damage, not "
            "a torn tail)";
  }
  return fmt::format(
      "recording segment {} is damaged at offset {} ({}): its events up to its last whole batch "
      "before the damage were read; the {} bytes from offset {} were left{}",
      segment.string(), t.offset, t.what, t.bytes, t.offset, after);
}


std::string lost_end_text(const std::filesystem::path& segment, std::uint64_t read,
                          std::uint64_t said) {
  return fmt::format(
      "recording segment {} is damaged: it ends with its end-of-stream marker after {} "
      "message(s), where the next segment's schema says it ended with {}, so its last batches "
      "were lost: its events up to its last whole batch were read",
      segment.string(), read, said);
}

}  // namespace velqor::strelq
