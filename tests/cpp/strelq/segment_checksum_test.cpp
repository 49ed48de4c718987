// The checksum of a recording's messages: set by the writer, found and checked by the readers;
// any byte of a message other than those it was taken of, and anything under its key that is no
// checksum, makes it wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/arrow/ipc_stream.hpp"
#include "core/strelq/recording_rows.hpp"
#include "core/strelq/segment_checksum.hpp"

namespace velqor::strelq {
namespace {

// Builds messages with the recording's own schema, lets set_checksum fill in their checksum, and
// compares what checksum_of says of them as written and after a change. The first test starts from
// two sealed messages, a schema and a batch, and spoils a copy of one for each case. The second
// hands set_checksum metadata it cannot fill and expects the bytes untouched.
std::vector<std::uint8_t> schema_with(const arrow::ipc::KeyValues& message_metadata) {
  return arrow::ipc::schema_message(*recording_schema(),
                                    {{std::string(kRecordingKey), std::string(kRecordingVersion)}},
                                    message_metadata);
}

std::vector<std::uint8_t> sealed_batch() {
  const ContractRef c = std::make_shared<const Contract>(stock_contract("SPY"));
  auto batch = recording_batch(std::vector<RecordedEvent>{
      {events::Quote{34'200'000, 1, 2, 3.5, 4, 5, 6, 7.5, 8, 20250102, 100, c}, 100},
      {events::Ping{{0x01, 0x02}}, 101}});
  EXPECT_TRUE(batch);
  arrow::ipc::MessageParts parts =
      arrow::ipc::batch_message_parts(*recording_schema(), batch->array(), checksum_metadata());
  // The digits stand in the head's metadata but are taken of the body too, so this comes once both
  // are complete and before the head is copied into `out`; sealing later would leave the copy
  // unsealed.
  set_checksum(parts.head, parts.body);
  std::vector<std::uint8_t> out = parts.head;
  for (const auto& p : parts.body) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Where the checksum's digits are in a message.
std::size_t digits_at(const std::vector<std::uint8_t>& message) {
  // Looked up by key, not at a fixed offset, since the digits' place depends on what the message
  // holds before them. With the key twice, the first one's place is given.
  for (const auto& kv : arrow::ipc::message_metadata(message)) {
    if (kv.key == kChecksumKey) return kv.value_at;
  }
  ADD_FAILURE() << "no checksum";
  // ADD_FAILURE marks the test failed but doesn't leave the function, so a value must still be
  // returned.
  return 0;
}

TEST(SegmentChecksum, TellsAMessageAsWrittenFromAnyOther) {
  const std::vector<std::uint8_t> schema = [] {
    auto m = schema_with(checksum_metadata());
    set_checksum(m);
    return m;
  }();
  const std::vector<std::uint8_t> batch = sealed_batch();
  using Change = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    std::string_view what;
    // A reference to `schema` or `batch` above, both of which outlive the table.
    const std::vector<std::uint8_t>& message;
    Change change;
    Checksum want;
  };
  const Case cases[] = {
      {"a schema as written", schema, [](auto&) {}, Checksum::Sound},
      {"a batch as written", batch, [](auto&) {}, Checksum::Sound},
      {"a batch's last byte one bit other", batch, [](auto& m) { m.back() ^= 1; }, Checksum::Wrong},
      {"a batch's middle byte one bit other", batch, [](auto& m) { m[m.size() / 2] ^= 0x80; },
       Checksum::Wrong},
      {"a schema's byte one bit other", schema, [](auto& m) { m[40] ^= 4; }, Checksum::Wrong},
      {"a digit another digit", batch,
       [](auto& m) {
         auto& d = m[digits_at(m)];
         // Differs from the digit there whatever it was: '0' becomes '1', and any other, '7' say,
         // becomes '0'.
         d = d == '0' ? '1' : '0';
       },
       Checksum::Wrong},
      {"a digit upper-case", batch,
       [](auto& m) {
         // Changes just the first letter among the eight digits, 'c' to 'C' say. As a hexadecimal
         // number the value stays the same, yet Wrong is wanted: the digits must match as text, in
         // lower case.
         for (std::size_t i = digits_at(m); i < digits_at(m) + 8; ++i) {
           if (m[i] >= 'a') {
             m[i] = static_cast<std::uint8_t>(m[i] - 'a' + 'A');
             return;
           }
         }
         m[digits_at(m)] = 'G';  // all digits decimal: a letter past hexadecimal's
       },
       Checksum::Wrong},
      {"a digit no digit", batch, [](auto& m) { m[digits_at(m) + 7] = 'x'; }, Checksum::Wrong},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's change doesn't reach the next.
    std::vector<std::uint8_t> m = c.message;
    c.change(m);
    EXPECT_EQ(checksum_of(m), c.want) << c.what;
  }
}

TEST(SegmentChecksum, AMessageWithoutOneHasNoneAndOneWithAnotherValueAWrongOne) {
  struct Case {
    std::string_view what;
    arrow::ipc::KeyValues metadata;
    Checksum want;
  };
  // Wrong needs the checksum's key to be there: without it the answer is None, even where another
  // key's value looks like eight digits. Under the key, any length but eight is Wrong, and so is
  // the key given twice, though both values agree.
  const Case cases[] = {
      {"no custom metadata", {}, Checksum::None},
      {"other keys only", {{"k", "00000000"}}, Checksum::None},
      {"seven digits", {{std::string(kChecksumKey), "0000000"}}, Checksum::Wrong},
      {"nine digits", {{std::string(kChecksumKey), "000000000"}}, Checksum::Wrong},
      {"two checksums",
       {{std::string(kChecksumKey), "00000000"}, {std::string(kChecksumKey), "00000000"}},
       Checksum::Wrong},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> m = schema_with(c.metadata);
    set_checksum(m);  // finds no room, or what it finds is none: the message stays as it is
    // Compared with a second message built from the same metadata, which shows that set_checksum
    // wrote nothing, not even over the first of two checksums.
    EXPECT_EQ(m, schema_with(c.metadata)) << c.what;
    EXPECT_EQ(checksum_of(m), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velqor::strelq
