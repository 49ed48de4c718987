// libFuzzer target of a recording's segment reader: the bytes are a segment's file (held in a
// memory file), read through SegmentReader as the newest segment of a recording and as an
// earlier one, each batch turned back into events; the events of each batch are made into a
// recording's batch again, written as a message and read back. Each message is also read on its
// own from a buffer of exactly its size, so that a read past it is one past its buffer. Whatever
// the bytes, each read ends in batches, a tail or an error: never a crash, a read outside a
// buffer, or a loop without progress; an earlier segment reads the same events and leaves the
// same tail as the newest (or, where the newest ends at a message's end, is told that it lacks
// its end-of-stream marker), and only the newest's may be torn; a tail lies inside the file and
// its text is whole (no NUL, bounded); what the reader gives, the writer writes and the reader
// reads again.
//
// Besides libFuzzer's own mutations, a structure-aware one (LLVMFuzzerCustomMutator) finds the
// segment's record batches and sets a batch's row count (its header's and every column's at
// once), a column's length or null count, a buffer's offset or length, or a message's body
// length to a value at the edge of its type, or moves a buffer to the end of its body, a few of
// these at once: a size checked by a sum or a product that wraps needs the counts to agree, and
// shows as a read past the message only where the buffer ends it, which byte mutations alone
// seldom make. Half the time it then gives every message that carries a checksum the checksum of
// its bytes as they now are, so that what lies behind the checksum (the checks of a message's
// structure and of its rows) is fuzzed too, not only the checksum that refuses a change.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/arrow/ipc_stream.hpp"
#include "core/strelq/recording_rows.hpp"
#include "core/strelq/segment_checksum.hpp"
#include "core/strelq/segment_reader.hpp"

namespace {

using namespace velqor;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "segment reader invariant broken: %s\n", what);
  std::abort();
}

// The memory file the bytes are read from, by its path.
struct MemoryFile {
  int fd = ::memfd_create("segment", 0);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void hold(const std::uint8_t* data, std::size_t size) {
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        (size != 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
      broken("cannot write the memory file");
    }
  }
};

struct Reading {
  bool refused = false;
  std::size_t events = 0;
  std::optional<strelq::SegmentReader::Tail> tail;
};

// The events' own batch, written as the recorder writes it (with its checksum) and read back.
void write_and_read_again(const std::vector<strelq::RecordedEvent>& events) {
  auto batch = strelq::recording_batch(events);
  if (!batch) return;  // out of memory
  const auto schema = strelq::recording_schema();
  arrow::ipc::MessageParts parts =
      arrow::ipc::batch_message_parts(*schema, batch->array(), strelq::checksum_metadata());
  strelq::set_checksum(parts.head, parts.body);
  std::vector<std::uint8_t> message = std::move(parts.head);
  for (const auto& part : parts.body) message.insert(message.end(), part.begin(), part.end());
  std::size_t used = 0;
  const arrow::ipc::Read r = arrow::ipc::read_message(message, schema.get(), used);
  const auto* read = std::get_if<arrow::ipc::BatchRead>(&r);
  if (read == nullptr || used != message.size()) broken("a batch the writer wrote is unreadable");
  if (strelq::checksum_of(message) != strelq::Checksum::Sound) {
    broken("a batch the writer wrote fails its checksum");
  }
  auto again = strelq::events_of_batch(*read);
  if (!again || again->size() != events.size()) broken("a batch read again lost its events");
}

Reading read_segment(const std::string& path, std::uint64_t size, bool newest) {
  Reading out;
  auto reader = strelq::SegmentReader::open(path, newest);
  if (!reader) {
    out.refused = true;
    return out;
  }
  // Every batch takes bytes of the file: more batches than bytes is a loop.
  for (std::uint64_t batches = 0;; ++batches) {
    if (batches > size) broken("more batches than the file has bytes");
    auto events = reader->next();
    if (!events) {
      out.refused = true;
      return out;
    }
    if (events->empty()) break;
    out.events += events->size();
    write_and_read_again(*events);
  }
  out.tail = reader->tail();
  if (out.tail && out.tail->kind == strelq::SegmentReader::Tail::Kind::Unended &&
      (newest || out.tail->bytes != 0)) {
    broken("the newest segment, or one with bytes left, told as ended without its marker");
  }
  if (out.tail && ((out.tail->bytes == 0 &&
                    out.tail->kind != strelq::SegmentReader::Tail::Kind::Unended) ||
                   out.tail->offset + out.tail->bytes != size)) {
    broken("a tail that is not the file's end");
  }
  if (out.tail && out.tail->kind == strelq::SegmentReader::Tail::Kind::Torn && !newest) {
    broken("a torn tail of an earlier segment");
  }
  if (out.tail) {
    const std::string text = strelq::left_text(path, *out.tail);
    if (text.find('\0') != std::string::npos || text.size() > 1024) {
      broken("a tail's text that is not whole and bounded");
    }
  }
  return out;
}

// --- the structure-aware mutation ---------------------------------------------------------------

// A flatbuffer's fields found as the reader finds them, every read checked against the bytes.
struct Nav {
  std::uint8_t* b;
  std::size_t n;

  template <class T>
  std::optional<T> get(std::size_t at) const {
    if (at > n || n - at < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, b + at, sizeof v);
    return v;
  }
  std::optional<std::size_t> follow(std::size_t at) const {
    auto o = get<std::uint32_t>(at);
    if (!o) return std::nullopt;
    return at + *o;
  }
  // The position of field `id` of the table at `t`.
  std::optional<std::size_t> field(std::size_t t, int id) const {
    auto soff = get<std::int32_t>(t);
    if (!soff) return std::nullopt;
    const std::size_t vtable = t - static_cast<std::size_t>(*soff);
    auto vsize = get<std::uint16_t>(vtable);
    const auto entry = static_cast<std::size_t>(4 + 2 * id);
    if (!vsize || entry + 2 > *vsize) return std::nullopt;
    auto off = get<std::uint16_t>(vtable + entry);
    if (!off || *off == 0) return std::nullopt;
    return t + *off;
  }
};

// A message of the file: where its metadata starts, how long it is, how long its body is, and
// whether it is a record batch.
struct MessageAt {
  std::size_t metadata;
  std::size_t length;
  std::size_t body;
  bool batch;
};

std::vector<MessageAt> messages_of(std::uint8_t* data, std::size_t size) {
  std::vector<MessageAt> out;
  std::size_t pos = 0;
  while (pos + 8 <= size) {
    std::uint32_t marker = 0, length = 0;
    std::memcpy(&marker, data + pos, 4);
    std::memcpy(&length, data + pos + 4, 4);
    if (marker != 0xFFFFFFFFu || length == 0 || length > size - pos - 8) break;
    Nav nav{data + pos + 8, length};
    auto msg = nav.follow(0);
    auto type = msg ? nav.field(*msg, 1) : std::nullopt;
    auto body_at = msg ? nav.field(*msg, 3) : std::nullopt;
    auto body = body_at ? nav.get<std::int64_t>(*body_at) : std::optional<std::int64_t>(0);
    if (!body || *body < 0 || static_cast<std::uint64_t>(*body) > size - pos - 8 - length) break;
    out.push_back({pos + 8, length, static_cast<std::size_t>(*body),
                   type && nav.get<std::uint8_t>(*type) == 3});
    pos += 8 + length + static_cast<std::size_t>(*body);
  }
  return out;
}

// Every message that carries a checksum given the checksum of its bytes as they now are.
void checksum_anew(std::uint8_t* data, std::size_t size) {
  for (const MessageAt& m : messages_of(data, size)) {
    const std::span<const std::uint8_t> body(data + m.metadata + m.length, m.body);
    strelq::set_checksum(std::span(data + m.metadata - 8, 8 + m.length), {&body, 1});
  }
}

constexpr std::int64_t kEdges[] = {
    std::int64_t{1} << 62,       (std::int64_t{1} << 62) - 1, std::int64_t{1} << 61,
    (std::int64_t{1} << 61) + 1, INT64_MAX,                   INT64_MAX - 7,
    std::int64_t{1} << 32,       (std::int64_t{1} << 32) - 8, INT32_MAX,
    -1,                          -8,                          INT64_MIN,
    0,                           1,                           8};

// Sets sizes, counts or offsets of one of the segment's batches to edge values, or moves one of
// its buffers to the end of its body (where a bound checked by a product that wraps shows: a read
// past the buffer is then a read past the message); false when the bytes hold no batch it finds.
bool mutate_sizes(std::uint8_t* data, std::size_t size, std::minstd_rand& rng) {
  std::vector<MessageAt> batches = messages_of(data, size);
  std::erase_if(batches, [](const MessageAt& m) { return !m.batch; });
  if (batches.empty()) return false;
  const MessageAt at = batches[rng() % batches.size()];
  Nav nav{data + at.metadata, at.length};
  auto put = [&](std::optional<std::size_t> where, std::int64_t v) {
    if (where && *where + 8 <= nav.n) std::memcpy(nav.b + *where, &v, 8);
  };
  auto msg = nav.follow(0);
  if (!msg) return false;
  auto header_field = nav.field(*msg, 2);
  auto header = header_field ? nav.follow(*header_field) : std::nullopt;
  if (!header) return false;
  auto vector_of = [&](int id) -> std::optional<std::size_t> {
    auto f = nav.field(*header, id);
    return f ? nav.follow(*f) : std::nullopt;
  };
  auto nodes = vector_of(1), buffers = vector_of(2);
  // Each vector's count, at most the entries its bytes hold (a count may be damaged already).
  auto count = [&](std::optional<std::size_t> v) -> std::size_t {
    if (!v || *v + 4 > nav.n) return 0;
    return std::min<std::size_t>(nav.get<std::uint32_t>(*v).value_or(0), (nav.n - *v - 4) / 16);
  };
  const std::size_t n_nodes = count(nodes), n_buffers = count(buffers);
  // One to three changes at once: a wrapped bound shows only where several agree.
  for (unsigned changes = 1 + rng() % 3; changes != 0; --changes) {
    const std::int64_t edge = kEdges[rng() % std::size(kEdges)];
    switch (rng() % 5) {
      case 0:  // the row count, everywhere at once
        put(nav.field(*header, 0), edge);
        for (std::size_t i = 0; i < n_nodes; ++i) put(*nodes + 4 + 16 * i, edge);
        break;
      case 1:  // one column's length or null count
        if (n_nodes != 0) {
          put(*nodes + 4 + 16 * (rng() % n_nodes) + 8 * (rng() % 2), edge);
        }
        break;
      case 2:  // one buffer's offset or length
        if (n_buffers != 0) {
          put(*buffers + 4 + 16 * (rng() % n_buffers) + 8 * (rng() % 2), edge);
        }
        break;
      case 3:  // the body's length
        put(nav.field(*msg, 3), edge);
        break;
      default: {  // one buffer moved to the end of the body
        auto body_at = nav.field(*msg, 3);
        auto body = body_at ? nav.get<std::int64_t>(*body_at) : std::nullopt;
        if (n_buffers == 0 || !body) break;
        const std::size_t buffer = *buffers + 4 + 16 * (rng() % n_buffers);
        auto length = nav.get<std::int64_t>(buffer + 8);
        if (length && *length >= 0 && *length <= *body) put(buffer, (*body - *length) & ~7);
        break;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                        std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 3 != 0 || !mutate_sizes(data, size, rng)) {
    size = LLVMFuzzerMutate(data, size, max_size);
  }
  if (rng() % 2 == 0) checksum_anew(data, size);
  return size;
}

// Each message of the bytes read on its own from a buffer of exactly its size, as far as they
// are messages: a read past one is a read past its buffer, whatever room a reader's buffer has.
void read_each_message(const std::uint8_t* data, std::size_t size) {
  const auto schema = strelq::recording_schema();
  std::size_t pos = 0;
  for (bool first = true; pos < size; first = false) {
    const std::span<const std::uint8_t> rest(data + pos, size - pos);
    // Its prefix, then its prefix and metadata, say how many bytes it takes in all.
    arrow::ipc::Extent e{8, false};
    while (!e.whole) {
      if (e.size > rest.size()) return;
      e = arrow::ipc::message_extent(rest.first(static_cast<std::size_t>(e.size)));
    }
    if (e.size > rest.size()) return;
    const auto n = static_cast<std::size_t>(e.size);
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
    std::memcpy(exact.get(), rest.data(), n);
    std::size_t used = 0;
    const arrow::ipc::Read r =
        arrow::ipc::read_message({exact.get(), n}, first ? nullptr : schema.get(), used);
    if (used == 0 || used > n) return;
    if (const auto* batch = std::get_if<arrow::ipc::BatchRead>(&r)) {
      (void)strelq::events_of_batch(*batch);
    }
    pos += used;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  read_each_message(data, size);
  file.hold(data, size);
  const Reading newest = read_segment(file.path, size, true);
  const Reading earlier = read_segment(file.path, size, false);
  // Whether the segment is the newest changes what its tail is called, nothing it reads; only an
  // earlier one's end without its marker is damage where the newest's is a crash's.
  const auto where = [](const Reading& r) -> std::pair<std::uint64_t, std::uint64_t> {
    if (!r.tail || r.tail->kind == strelq::SegmentReader::Tail::Kind::Unended) {
      return {UINT64_MAX, UINT64_MAX};
    }
    return {r.tail->offset, r.tail->bytes};
  };
  if (earlier.refused != newest.refused || newest.events != earlier.events ||
      where(newest) != where(earlier)) {
    broken("an earlier segment read otherwise than the newest");
  }
  return 0;
}
