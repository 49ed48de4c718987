// The blob reader and the row decoder: a worked example byte for byte, every malformed-blob
// refusal with its text, FIT deltas and skipped messages, price scaling only where a column is
// price-scaled, and the column vocabulary as the rows show it.
#include <gtest/gtest.h>

#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/decoded_row.hpp"
#include "core/flatfiles/number_text.hpp"
#include "tests/cpp/flatfiles/blob_builder.hpp"

namespace velqor::flatfiles::test {
namespace {

// One FIT message of `values`, padded to whole bytes.
std::string fit_row(std::initializer_list<std::int32_t> values) {
  // Spells a row as hex digits: decimal digits stand for themselves, b goes between fields, e
  // marks a negative value and d ends the row. For {-125, 7, 8} the text is e125b7b8d, nine
  // digits, so a filler 0 makes it e125b7b8d0.
  std::string out;
  for (std::int32_t v : values) {
    if (!out.empty()) out += 'b';
    // The value is widened to 64 bits before the sign is flipped, since negating the smallest
    // 32-bit integer in its own type overflows.
    out += v < 0 ? fmt::format("e{}", -static_cast<std::int64_t>(v)) : std::to_string(v);
  }
  out += 'd';
  // Two hex digits make one byte, so an odd count needs a filler. It goes after the d, where the
  // row has already ended.
  if (out.size() % 2) out += '0';
  return out;
}

// What one walk delivered. The rows of all blocks lie in one flat list, so the boundary between
// two entries is not kept.
struct Walked {
  std::vector<IndexEntry> entries;
  std::vector<std::vector<std::int32_t>> rows;
};

// Copies everything it is handed into a Walked that the caller owns. It holds a reference, so that
// object must outlive it.
class Collect final : public BlockConsumer {
 public:
  explicit Collect(Walked& out) : out_(out) {}
  Status block(const IndexEntry& e, const RowBuffer& rows) override {
    out_.entries.push_back(e);
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      auto r = rows.row(i);
      // The row is copied into its own vector, so the result does not depend on the buffer once
      // this call returns.
      out_.rows.emplace_back(r.begin(), r.end());
    }
    return {};
  }

 private:
  Walked& out_;
};

// Walks a blob with a header callback that accepts any header, so a failure here comes from the
// walk itself. On failure the entries and rows gathered so far are dropped with `out`.
Result<Walked> walk(const std::vector<std::uint8_t>& blob, FlatFileSecType sec) {
  Walked out;
  Collect c(out);
  if (Status s = walk_blob(blob, sec, [](const FlatFileHeader&) { return Status{}; }, c); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}

// Turns a walk into one string that a test can compare. Success gives "(walked)"; a decode, I/O or
// configuration error gives its bare text without the prefix that display() adds, and another kind
// falls back to display().
std::string failure(const std::vector<std::uint8_t>& blob,
                    FlatFileSecType sec = FlatFileSecType::Stock) {
  auto r = walk(blob, sec);
  if (r) return "(walked)";
  if (const auto* d = r.error().get<Error::Decode>()) return d->message;
  if (const auto* io = r.error().get<Error::Io>()) return io->text;
  if (const auto* c = r.error().get<Error::Config>()) return c->message;
  return r.error().display();
}

TEST(Blob, WorkedExample) {
  // The header is a 4-byte column count, 4 bytes per code, then 8-byte index and data lengths: 4 +
  // 8 + 16 = 28 bytes. The index length 0x1e is 30 and the data length 0x0c is 12, which makes 70
  // in all. The index entry is framed by a 2-byte length, here 8: one length byte, "SPY" and the
  // 4-byte date 20240102.
  const auto blob = from_hex(
      "00000002" "00000001" "00000086" "000000000000001e" "000000000000000c"
      "0008" "03535059" "0134d6e6" "00000000" "0000000000000000" "000000000000000c"
      "34200000b12345d0" "1000be5d");
  ASSERT_EQ(blob.size(), 70u);
  auto w = walk(blob, FlatFileSecType::Stock);
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_EQ(w->entries.size(), 1u);
  EXPECT_EQ(w->entries[0].root, "SPY");
  EXPECT_FALSE(w->entries[0].expiration);
  // The second row is stored as differences: 34200000 + 1000 = 34201000 and 12345 - 5 = 12340.
  EXPECT_EQ(w->rows, (std::vector<std::vector<std::int32_t>>{{34200000, 12345}, {34201000, 12340}}));
  // The rows: no price type column, so `price` stays an integer.
  auto rows = decode_rows_from_blob(blob, FlatFileSecType::Stock);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row(1), (FlatFileRow{{"SPY", std::nullopt, std::nullopt, std::nullopt},
                                       {{"ms_of_day", 34201000}, {"price", 12340}}}));
}

TEST(Blob, MalformedTexts) {
  // The same text is expected wherever a read needs more bytes than remain, in the header or in
  // the index.
  const std::string short_read = "failed to fill whole buffer";
  auto stock = [](std::string_view root = "SPY", std::int32_t date = 20240102) {
    return TestBlob({1}).stock(root, "1d", date);
  };
  const std::vector<std::uint8_t> empty_ok = TestBlob({}).bytes();
  // With no columns the header is the 4-byte count and two 8-byte lengths, 20 bytes. A blob
  // without entries is valid and walks to nothing.
  ASSERT_EQ(empty_ok.size(), 20u);
  EXPECT_EQ(failure(empty_ok), "(walked)");
  EXPECT_EQ(failure({0, 0, 0}), short_read);
  // Holds the count and nothing after it, so a count that passes the range check must then fail on
  // the missing codes. That separates 4096, the last accepted value, from 4097.
  auto with_count = [](std::uint32_t n) {
    std::vector<std::uint8_t> b;
    put_be(b, n, 4);
    return b;
  };
  EXPECT_EQ(failure(with_count(4097)), "flatfiles: fmt_count 4097 out of plausible range");
  // The count is read as a signed number, so all ones is reported as -1 and not as a huge count.
  EXPECT_EQ(failure(with_count(0xFFFFFFFF)), "flatfiles: fmt_count -1 out of plausible range");
  EXPECT_EQ(failure(with_count(4096)), short_read) << "4096 is plausible; the codes are missing";

  std::vector<std::uint8_t> negative;
  put_be(negative, 0, 4);
  put_be(negative, ~std::uint64_t{0}, 8);
  put_be(negative, 3, 8);
  EXPECT_EQ(failure(negative), "flatfiles: negative section length(s) — index=-1, data=3");

  // Each length is valid alone. The data would start at 4 + 16 + 9223372036854775807 =
  // 9223372036854775827, which still fits 64 unsigned bits; adding the data length passes 2^64 -
  // 1, so the sum has to be checked before it is used.
  std::vector<std::uint8_t> overflow;
  put_be(overflow, 0, 4);
  put_be(overflow, 0x7FFFFFFFFFFFFFFF, 8);
  put_be(overflow, 0x7FFFFFFFFFFFFFFF, 8);
  EXPECT_EQ(failure(overflow),
            "flatfiles: header lengths overflow usize (data_start=9223372036854775827, "
            "data_byte_len=9223372036854775807)");

  auto good = stock().bytes();
  auto truncated = good;
  truncated.pop_back();
  EXPECT_EQ(failure(truncated), fmt::format("flatfiles: blob truncated — header expected {} bytes "
                                            "total, got {}",
                                            good.size(), good.size() - 1));
  // Extra bytes after the announced total are tolerated; a total that is one byte short is
  // refused.
  auto longer = good;
  longer.push_back(0xAB);
  EXPECT_EQ(failure(longer), "(walked)");

  // One index byte cannot hold the 2-byte length that frames an entry.
  EXPECT_EQ(failure(TestBlob({1}).stock("SPY", "1d").index_bytes({0x00}).bytes()), short_read);
  // An entry framed as zero bytes lacks even the length byte of its root.
  EXPECT_EQ(failure(TestBlob({1}).raw_record({}, 0, 0).bytes()), short_read);
  // The literal is split because A is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(failure(TestBlob({1}).stock("\xff" "A", "1d").bytes()),
            "flatfiles STOCK: non-UTF-8 root bytes [255, 65]");
  // Dates are checked against the calendar: 2023 has no 29 February, 2024 has one. The last
  // accepted year is 2100.
  EXPECT_EQ(failure(stock("SPY", 20230229).bytes()),
            "flatfiles STOCK: invalid trading-date YYYYMMDD 20230229");
  EXPECT_EQ(failure(stock("SPY", 20240229).bytes()), "(walked)");
  EXPECT_EQ(failure(stock("SPY", 21001231).bytes()), "(walked)");
  EXPECT_EQ(failure(stock("SPY", 21010101).bytes()),
            "flatfiles STOCK: invalid trading-date YYYYMMDD 21010101");

  // An option entry for "SPY" takes 17 bytes: 4 for the root with its length byte, 4 each for
  // expiration, strike and date, and 1 for the right. The right is case-sensitive, and a negative
  // strike is accepted.
  auto opt = [](char right, std::int32_t strike = 470000, std::int32_t exp = 20240119) {
    return TestBlob({1}).option("SPY", exp, right, strike, "1d").bytes();
  };
  EXPECT_EQ(failure(opt('c'), FlatFileSecType::Option),
            "flatfiles OPTION: invalid right byte 99 (expected b'C' or b'P')");
  EXPECT_EQ(failure(opt('P', -5), FlatFileSecType::Option), "(walked)");
  EXPECT_EQ(failure(opt('C', 1, 20241301), FlatFileSecType::Option),
            "flatfiles OPTION: invalid expiration YYYYMMDD 20241301");
  // An option entry read as a stock: the framing check names both lengths.
  EXPECT_EQ(failure(opt('C')), "flatfiles INDEX: entry framed 17 bytes but decoded 8");
  // A complete 8-byte stock entry with one byte left over. The framed length must match what was
  // decoded exactly, so the spare byte is an error and is not skipped.
  auto long_entry = TestBlob::root_bytes("SPY");
  put_be(long_entry, 20240102, 4);
  long_entry.push_back(0);
  EXPECT_EQ(failure(TestBlob({1}).raw_record(long_entry, 0, 0).bytes()),
            "flatfiles INDEX: entry framed 9 bytes but decoded 8");

  // The data section "1d" is one byte long and the end offset is exclusive. So [0, 1) covers it,
  // [1, 1) is an empty block at its end and still valid, and [0, 2) reaches one byte too far.
  auto with_block = [&](std::int64_t start, std::int64_t end) {
    auto e = TestBlob::root_bytes("SPY");
    put_be(e, 20240102, 4);
    return TestBlob({1}).raw_record(e, start, end).data("1d").bytes();
  };
  EXPECT_EQ(failure(with_block(-1, 0)), "flatfiles INDEX: negative block offsets start=-1 end=0");
  EXPECT_EQ(failure(with_block(1, 0)), "flatfiles INDEX: block_start=1 after block_end=0");
  EXPECT_EQ(failure(with_block(0, 1)), "(walked)");
  EXPECT_EQ(failure(with_block(1, 1)), "(walked)");
  EXPECT_EQ(failure(with_block(0, 2)),
            "flatfiles: INDEX block bounds [0, 2) escape DATA section (1 bytes)");
}

TEST(Blob, FitBlocks) {
  struct Case {
    const char* name;
    const char* fit;
    std::vector<std::vector<std::int32_t>> rows;  // empty with an error
    const char* error;
  };
  // Empty messages do not count as the first row, so 5, 6, 7 after two of them is still absolute.
  // 2147483648 is 2^31 and wraps to the smallest 32-bit value; fields that a first row leaves out
  // are 0.
  const std::vector<Case> cases = {
      // The first row is absolute, later ones add to it; a short row keeps the later fields.
      {"deltas", "1b2b3d" "1d" "ced0" "0be5d0" "0b0be2d0",
       {{1, 2, 3}, {2, 2, 3}, {2, -3, 3}, {2, -3, 1}}, ""},
      {"empty messages are skipped", "ced0" "ced0" "5b6b7d", {{5, 6, 7}}, ""},
      {"ten digits wrap to 32 bits", "2147483648d0", {{-2147483648, 0, 0}}, ""},
      {"eleven digits", "12345678901d", {}, "flatfiles: FIT block truncated mid-row"},
      {"a row wider than the header", "1b2b3b4d", {}, "flatfiles: FIT row wider than header column count"},
      {"truncated mid-row", "1b2b", {}, "flatfiles: FIT block truncated mid-row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three columns, so a fourth field in a row must be refused.
    const auto blob = TestBlob({1, 5, 0}).stock("SPY", c.fit).bytes();
    auto w = walk(blob, FlatFileSecType::Stock);
    if (*c.error == '\0') {
      ASSERT_TRUE(w) << w.error().display();
      EXPECT_EQ(w->rows, c.rows);
    } else {
      ASSERT_FALSE(w);
      // Searches for the text inside the display form, which may put the error's kind before it.
      EXPECT_EQ(w.error().display().find(c.error) != std::string::npos, true)
          << w.error().display();
    }
  }
}

// Prices scale by the row's price type only in price-scaled columns; the range check applies
// only where a price is made.
TEST(Rows, PriceTypes) {
  // Columns: bid (103, scaled), bid_size (101, raw), price_type (4).
  auto rows_with = [](std::int32_t bid, std::int32_t price_type, bool with_bid = true) {
    // Leaving out column 103 keeps the price type but removes the column it would scale, which the
    // range check below relies on.
    if (with_bid) {
      return decode_rows_from_blob(
          TestBlob({103, 101, 4}).stock("SPY", fit_row({bid, 7, price_type})).bytes(),
          FlatFileSecType::Stock);
    }
    return decode_rows_from_blob(TestBlob({101, 4}).stock("SPY", fit_row({7, price_type})).bytes(),
                                 FlatFileSecType::Stock);
  };
  struct Case {
    std::int32_t raw, type;
    double want;
  };
  // The price is the raw value times ten to the power (type - 10): 18525 with type 8 gives 185.25,
  // with type 10 it is unchanged, and 1 with type 1 gives 1e-9. Type 0 gives 0.0 whatever the raw
  // value.
  for (const Case& c : {Case{18525, 8, 185.25}, Case{18525, 10, 18525.0}, Case{999, 0, 0.0},
                        Case{-125, 8, -1.25}, Case{1, 1, 1e-9}}) {
    auto r = rows_with(c.raw, c.type);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->columns().size(), 2u) << "the price type column is not shown";
    EXPECT_EQ(std::get<double>(r->value(0, 0)), c.want) << c.raw << " type " << c.type;
    // std::get throws if the value is held as a double, so this checks the type as well as the
    // number.
    EXPECT_EQ(std::get<std::int32_t>(r->value(0, 1)), 7);
  }
  // The nearest values on either side of the valid range 0 to 19.
  for (std::int32_t bad : {20, -1}) {
    auto r = rows_with(5, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<Error::Decode>()->message,
              fmt::format("flatfile price_type {} outside valid range [0, 19]", bad));
    EXPECT_TRUE(rows_with(5, bad, false)) << "no price column, no check";
  }
  // Without a price type column a price column is an integer.
  auto raw = decode_rows_from_blob(TestBlob({103, 101}).stock("SPY", "18525b7d").bytes(),
                                   FlatFileSecType::Stock);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<std::int32_t>(raw->value(0, 0)), 18525);
}

// Every code of the vocabulary, and one past it, names its column in the rows.
TEST(Rows, EveryCode) {
  // One column per code with the value 1 in each field. From -1 to 245 without 4 there are 246
  // codes, which also gives the expected column count.
  std::vector<std::int32_t> codes;
  std::string fit;
  for (std::int32_t code = -1; code <= 245; ++code) {
    if (code == 4) continue;  // the price type column is never shown
    codes.push_back(code);
    fit += fit.empty() ? "1" : "b1";
  }
  fit += "d";
  if (fit.size() % 2) fit += "0";
  auto rows = decode_rows_from_blob(TestBlob(codes).stock("SPY", fit).bytes(), FlatFileSecType::Stock);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->columns().size(), codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The expected name comes from column_name itself, so the check ties each shown column to its
    // code and to its position.
    EXPECT_EQ(rows->columns()[i].name, column_name(column_kind(codes[i]), codes[i])) << codes[i];
    EXPECT_EQ(rows->columns()[i].kind, ValueKind::Integer) << "no price type column: raw";
  }
}

TEST(Rows, OptionContract) {
  // Strikes are stored in thousandths: 452500 reads as 452.5 and 470000 as 470.0. In the first
  // row, price type 8 turns the bid 100 into 1.0. The two entries have one row each, so
  // contract(1) must be that of the second entry.
  auto rows = decode_rows_from_blob(TestBlob({1, 4, 103})
                                        .option("SPXW", 20240119, 'P', 452500, "5b8b100d")
                                        .option("SPXW", 20240119, 'C', 470000, "6b8b200d")
                                        .bytes(),
                                    FlatFileSecType::Option);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->row(0), (FlatFileRow{{"SPXW", 20240119, 452.5, 'P'},
                                       {{"ms_of_day", 5}, {"bid", 1.0}}}));
  EXPECT_EQ(rows->contract(1).strike, 470.0);
  EXPECT_EQ(rows->contract(1).right, 'C');
}

}  // namespace
}  // namespace velqor::flatfiles::test
