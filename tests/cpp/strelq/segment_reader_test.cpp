// Reading a segment back: what the checksum and the place of each message let the reader tell.
// A message whose bytes are not those its checksum was taken of, one without the checksum its
// version gives every message, a schema whose checksum fails or that claims a checked version
// without one, a sound message out of place (duplicated, swapped, another segment's), an earlier
// segment without its end-of-stream marker, and a segment whose schema and batches disagree on
// the format: each is damage, told by the segment's tail or its schema's damage, and no event of
// it or after it is read. A recording of an older version reads as it did.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/arrow/ipc_stream.hpp"
#include "core/strelq/recording_rows.hpp"
#include "core/strelq/segment_checksum.hpp"
#include "core/strelq/segment_names.hpp"
#include "core/strelq/segment_reader.hpp"
#include "tests/cpp/support/scoped_env.hpp"

namespace velqor::strelq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = SegmentReader::Tail::Kind;

using Scratch = velqor::testing::TempDir;

// The version a segment is written in: the writer's, the second (checksums, no places) or the
// first (neither), as their writers wrote them.
enum class Format { Placed, Unplaced, Unchecked };

arrow::ipc::KeyValues metadata_of(Format f, Place place,
                                  std::optional<std::uint64_t> first_ns = std::nullopt) {
  if (f == Format::Placed) return placed_metadata(place, 0, first_ns);
  if (f == Format::Unplaced) return checksum_metadata();
  return {};
}

std::string_view version_of(Format f) {
  return f == Format::Placed     ? kRecordingVersion
         : f == Format::Unplaced ? kUnplacedVersion
                                 : kUncheckedVersion;
}

std::uint64_t at_of(std::uint64_t segment, std::uint64_t ordinal);

// Segment `segment`'s schema, which (of the writer's version) gives its first event's receive
// time, that of its first batch (`no_first`: it gives none).
Bytes schema_message(std::uint64_t segment, Format f = Format::Placed,
                     std::string_view version = {}, bool no_first = false) {
  Bytes m = arrow::ipc::schema_message(
      *recording_schema(),
      {{std::string(kRecordingKey), std::string(version.empty() ? version_of(f) : version)}},
      metadata_of(f, {segment, 0},
                  no_first ? std::nullopt : std::optional<std::uint64_t>(at_of(segment, 1))));
  set_checksum(m);
  return m;
}

// Batch `ordinal` of segment `segment`: two events received at `at` and `at + 1`.
Bytes batch_message(std::uint64_t segment, std::uint64_t ordinal, std::uint64_t at,
                    Format f = Format::Placed) {
  const ContractRef c = std::make_shared<const Contract>(stock_contract("SPY"));
  auto batch = recording_batch(std::vector<RecordedEvent>{
      {events::Quote{34'200'000, 1, 2, 150.0, 4, 5, 6, 151.0, 8, 20250102, at, c}, at},
      {events::Ping{{0x01, 0x02}}, at + 1}});
  EXPECT_TRUE(batch);
  arrow::ipc::MessageParts parts = arrow::ipc::batch_message_parts(
      *recording_schema(), batch->array(), metadata_of(f, {segment, ordinal}));
  set_checksum(parts.head, parts.body);
  Bytes out = parts.head;
  for (const auto& p : parts.body) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first event's receive time of batch `ordinal` of segment `segment`.
std::uint64_t at_of(std::uint64_t segment, std::uint64_t ordinal) {
  return 1'000'000 * segment + 10 * ordinal;
}

// The messages of segment `segment` as its writer writes them: its schema, three batches and
// (`ended`) its end-of-stream marker.
std::vector<Bytes> segment_messages(std::uint64_t segment, Format f = Format::Placed,
                                    bool ended = true) {
  std::vector<Bytes> out{schema_message(segment, f)};
  for (std::uint64_t k = 1; k <= 3; ++k) out.push_back(batch_message(segment, k, at_of(segment, k), f));
  if (ended) out.push_back(arrow::ipc::end_of_stream());
  return out;
}

Bytes joined(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

struct Read {
  bool refused = false;
  std::optional<std::string> schema_damage;
  std::vector<std::uint64_t> at;  // every event's receive time, in order
  std::optional<SegmentReader::Tail> tail;
};

Read read_segment(const fs::path& path, bool newest) {
  Read out;
  auto r = SegmentReader::open(path, newest);
  if (!r) {
    out.refused = true;
    return out;
  }
  out.schema_damage = r->schema_damage();
  while (true) {
    auto events = r->next();
    if (!events) {
      out.refused = true;
      return out;
    }
    if (events->empty()) break;
    for (const RecordedEvent& e : *events) out.at.push_back(e.at);
  }
  out.tail = r->tail();
  return out;
}

// The receive times of the events of batches 1 to `batches` of segment `segment`.
std::vector<std::uint64_t> events_of(std::uint64_t segment, std::uint64_t batches) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 1; k <= batches; ++k) {
    out.push_back(at_of(segment, k));
    out.push_back(at_of(segment, k) + 1);
  }
  return out;
}

// Where the custom metadata's value of `key` begins in message `m`.
std::size_t value_at(const Bytes& m, std::string_view key) {
  for (const auto& kv : arrow::ipc::message_metadata(m)) {
    if (kv.key == key) return kv.value_at;
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

// Where the bytes of `text` first are in `m`.
std::size_t find(const Bytes& m, std::string_view text) {
  const auto it = std::search(m.begin(), m.end(), text.begin(), text.end());
  EXPECT_NE(it, m.end()) << text;
  return static_cast<std::size_t>(it - m.begin());
}

// Where the version's one byte is in a schema message (its text's length, 1, before it: no other
// text of a schema is one byte long).
std::size_t version_at(const Bytes& m) {
  std::size_t at = 0;
  int found = 0;
  for (std::size_t i = 0; i + 6 <= m.size(); i += 4) {
    if (m[i] == 1 && m[i + 1] == 0 && m[i + 2] == 0 && m[i + 3] == 0 && m[i + 4] >= '1' &&
        m[i + 4] <= '9' && m[i + 5] == 0) {
      at = i + 4;
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
  return at;
}

TEST(SegmentReader, DamageTheChecksumAndThePlaceTellIsToldAndNothingAfterItIsRead) {
  using Messages = std::vector<Bytes>;
  struct Case {
    std::string_view what;
    // The segment's messages (segment 2's, of three batches, ended), as damage leaves them.
    std::function<void(Messages&)> damage;
    bool newest;
    std::uint64_t batches_read;  // of segment 2, in order
    std::optional<Kind> kind;    // the tail's; none for a segment read whole
    std::string_view why;        // what the tail (or the schema's damage) says, in part
    bool schema_damaged = false;
    Format format = Format::Placed;
  };
  const Case cases[] = {
      {"as written", [](Messages&) {}, false, 3, std::nullopt, ""},
      {"as written, newest", [](Messages&) {}, true, 3, std::nullopt, ""},
      // A whole, sound message in the wrong place.
      {"a batch duplicated",
       [](Messages& m) { m.insert(m.begin() + 2, m[1]); }, false, 1, Kind::Damage,
       "a batch out of place: message 1 of segment 2 where message 2 of segment 2 belongs"},
      {"the last batch duplicated, newest and open",
       [](Messages& m) {
         m.pop_back();
         m.push_back(m.back());
       },
       true, 3, Kind::Damage, "message 3 of segment 2 where message 4 of segment 2 belongs"},
      {"two batches swapped", [](Messages& m) { std::swap(m[1], m[2]); }, false, 0, Kind::Damage,
       "message 2 of segment 2 where message 1 of segment 2 belongs"},
      {"a batch of another segment in its place",
       [](Messages& m) { m[2] = batch_message(1, 2, at_of(2, 2)); }, true, 1, Kind::Damage,
       "message 2 of segment 1 where message 2 of segment 2 belongs"},
      {"the schema of another segment",
       [](Messages& m) { m[0] = schema_message(3); }, false, 0, std::nullopt,
       "its schema is another segment's", true},
      // Its schema alone: what a crash right after the schema leaves, or another segment's.
      {"its own schema alone, newest (a crash right after it)", [](Messages& m) { m.resize(1); },
       true, 0, std::nullopt, ""},
      {"another segment's schema alone, newest",
       [](Messages& m) { m = {schema_message(3)}; }, true, 0, std::nullopt,
       "its schema is another segment's", true},
      {"another segment's schema, its own number, alone, newest",
       [](Messages& m) {
         Bytes other = arrow::ipc::schema_message(
             *recording_schema(),
             {{std::string(kRecordingKey), std::string(kRecordingVersion)}},
             placed_metadata({2, 0}, 0, at_of(2, 1) + 1));
         set_checksum(other);
         m = {other};
       },
       true, 0, std::nullopt, "its schema is another segment's", true},
      {"a schema that gives no first receive time",
       [](Messages& m) { m[0] = schema_message(2, Format::Placed, {}, true); }, false, 0,
       std::nullopt, "its schema has no first event's receive time", true},
      // An earlier segment without its end.
      {"cut at a batch's end", [](Messages& m) { m.resize(3); }, false, 2, Kind::Unended,
       "its end-of-stream marker is missing"},
      {"only its marker lost", [](Messages& m) { m.pop_back(); }, false, 3, Kind::Unended,
       "its end-of-stream marker is missing"},
      {"cut at its schema's end", [](Messages& m) { m.resize(1); }, false, 0, Kind::Unended,
       "its end-of-stream marker is missing"},
      {"only its marker lost, newest", [](Messages& m) { m.pop_back(); }, true, 3, std::nullopt,
       ""},
      // The checksum of each message.
      {"a batch's value one bit other", [](Messages& m) { m[2][m[2].size() - 20] ^= 1; }, false,
       1, Kind::Damage, "a batch's checksum does not match its bytes"},
      {"a batch's checksum a digit other",
       [](Messages& m) {
         auto& d = m[2][value_at(m[2], kChecksumKey)];
         d = d == '0' ? '1' : '0';
       },
       true, 1, Kind::Damage, "a batch's checksum does not match its bytes"},
      {"a batch without its checksum",
       [](Messages& m) { m[3] = batch_message(2, 3, at_of(2, 3), Format::Unchecked); },
       false, 2, Kind::Damage, "a batch has no checksum"},
      {"a batch without its place", [](Messages& m) { m[1] = batch_message(2, 1, at_of(2, 1), Format::Unplaced); },
       false, 0, Kind::Damage, "a batch has no place"},
      {"the schema's checksum a digit other",
       [](Messages& m) {
         auto& d = m[0][value_at(m[0], kChecksumKey)];
         d = d == '0' ? '1' : '0';
       },
       false, 0, std::nullopt, "its schema's checksum does not match its bytes", true},
      {"the schema's checksum's key one bit other",
       [](Messages& m) { m[0][find(m[0], kChecksumKey) + 7] ^= 2; }, false, 0, std::nullopt,
       "its schema claims format version 3 yet has no checksum", true},
      // A format switched off by its own damage: the checksum's key and the version flipped (three
      // bits) make a schema of the second version one of the first's, yet its batches carry
      // checksums (a schema of the third carries its place too).
      {"the schema flipped to the first version",
       [](Messages& m) {
         m[0][find(m[0], kChecksumKey) + 7] ^= 2;
         m[0][version_at(m[0])] ^= 3;  // '2' to '1'
       },
       false, 0, Kind::Damage,
       "a batch carries a checksum or a place, as no batch of format version 1", false,
       Format::Unplaced},
      {"the schema flipped to the first version, a value changed too",
       [](Messages& m) {
         m[0][find(m[0], kChecksumKey) + 7] ^= 2;
         m[0][version_at(m[0])] ^= 3;
         m[1][m[1].size() - 20] ^= 1;
       },
       true, 0, Kind::Damage, "a batch's checksum does not match its bytes", false,
       Format::Unplaced},
      {"the writer's schema flipped to the first version",
       [](Messages& m) {
         m[0][find(m[0], kChecksumKey) + 7] ^= 2;
         m[0][version_at(m[0])] ^= 2;  // '3' to '1'
       },
       false, 0, std::nullopt, "claims format version 1 yet carries a place", true},
      {"a schema of the first version with a sound checksum",
       [](Messages& m) { m[0] = schema_message(2, Format::Placed, kUncheckedVersion); }, false, 0,
       std::nullopt, "claims format version 1 yet has a checksum", true},
      {"a schema of the second version with batches of the third",
       [](Messages& m) { m[0] = schema_message(2, Format::Unplaced); }, false, 0, Kind::Damage,
       "a batch carries a place, as no batch of format version 2"},
      // After damage, a whole message is one whose checksum is sound: with none, the newest
      // segment's tail is torn.
      {"a batch's value changed, a sound one after it",
       [](Messages& m) {
         m.pop_back();
         m[2][m[2].size() - 20] ^= 1;
       },
       true, 1, Kind::Damage, "whole batches among them from offset"},
      {"a batch's value changed, one that fails its checksum after it",
       [](Messages& m) {
         m.pop_back();
         m[2][m[2].size() - 20] ^= 1;
         m[3][m[3].size() - 20] ^= 1;
       },
       true, 1, Kind::Torn, "ends in a torn tail"},
  };
  Scratch scratch;
  for (const Case& c : cases) {
    Messages m = segment_messages(2, c.format);
    c.damage(m);
    const fs::path path = scratch.dir() / segment_name(2, at_of(2, 1));
    {
      const Bytes bytes = joined(m);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
    const Read r = read_segment(path, c.newest);
    ASSERT_FALSE(r.refused) << c.what;
    EXPECT_EQ(r.at, events_of(2, c.batches_read)) << c.what;
    if (c.schema_damaged) {
      ASSERT_TRUE(r.schema_damage) << c.what;
      EXPECT_NE(r.schema_damage->find(c.why), std::string::npos) << c.what << ": " << *r.schema_damage;
    } else {
      EXPECT_FALSE(r.schema_damage) << c.what << ": " << r.schema_damage.value_or("");
    }
    ASSERT_EQ(r.tail.has_value(), c.kind.has_value())
        << c.what << (r.tail ? ": " + left_text(path, *r.tail) : "");
    if (r.tail) {
      const std::string told = left_text(path, *r.tail);
      EXPECT_EQ(r.tail->kind, *c.kind) << c.what << ": " << told;
      EXPECT_NE(told.find(c.why), std::string::npos) << c.what << ": " << told;
      EXPECT_NE(told.find(path.string()), std::string::npos) << c.what << ": " << told;
    }
    fs::remove(path);
  }
}

TEST(SegmentReader, SegmentsOfTheOlderVersionsReadAsTheyDid) {
  Scratch scratch;
  for (const Format f : {Format::Unplaced, Format::Unchecked}) {
    // Their messages carry no place: a batch duplicated is read, as it always was.
    std::vector<Bytes> m = segment_messages(2, f);
    m.insert(m.begin() + 2, m[1]);
    const fs::path path = scratch.dir() / segment_name(2, at_of(2, 1));
    const Bytes bytes = joined(m);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const Read r = read_segment(path, false);
    ASSERT_FALSE(r.refused);
    EXPECT_FALSE(r.schema_damage) << r.schema_damage.value_or("");
    std::vector<std::uint64_t> want = events_of(2, 3);
    want.insert(want.begin() + 2, {at_of(2, 1), at_of(2, 1) + 1});
    EXPECT_EQ(r.at, want);
    EXPECT_FALSE(r.tail) << (r.tail ? left_text(path, *r.tail) : "");
    fs::remove(path);
  }
}

}  // namespace
}  // namespace velqor::strelq
