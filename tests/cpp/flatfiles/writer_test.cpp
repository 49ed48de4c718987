// The four writers byte for byte, their number texts, escaping and key order, and random blobs
// whose CSV and JSON Lines read back (by Python's csv and json) as the pure-Python reader's rows.
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "core/flatfiles/convert.hpp"
#include "core/flatfiles/number_text.hpp"
#include "tests/cpp/flatfiles/blob_builder.hpp"

namespace velqor::flatfiles::test {
namespace {

std::string convert(const std::vector<std::uint8_t>& blob, FlatFileSecType sec, FlatFileFormat f) {
  ScratchDir dir;
  write_text(dir / "blob", std::string(blob.begin(), blob.end()));
  const Status s = decode_file(dir / "blob", sec, dir / "out", f);
  if (!s) return "error: " + s.error().display();
  return read_text(dir / "out");
}

TEST(NumberText, PlainAndJson) {
  struct Case {
    double v;
    const char* plain;
    const char* json;
  };
  const Case cases[] = {
      {470.0, "470", "470.0"},
      {452.5, "452.5", "452.5"},
      {-1.25, "-1.25", "-1.25"},
      {2147483647e9, "2147483647000000000", "2.147483647e+18"},
      {1e-9, "0.000000001", "1e-9"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e+16"},
      {1e-5, "0.00001", "0.00001"},
      {0.0, "0", "0.0"},
      {185.25, "185.25", "185.25"},
  };
  for (const Case& c : cases) {
    char buf[kMaxNumberChars];
    EXPECT_EQ(std::string(buf, write_plain_float(buf, c.v)), c.plain) << c.v;
    EXPECT_EQ(std::string(buf, write_json_float(buf, c.v)), c.json) << c.v;
  }
  EXPECT_EQ(price_cell_to_f64(2147483647, 19).value(), 2147483647e9);
  EXPECT_EQ(price_cell_to_f64(1, 1).value(), 1e-9);
  EXPECT_EQ(price_cell_to_f64(-125, 8).value(), -1.25);
  EXPECT_EQ(price_cell_to_f64(77, 0).value(), 0.0);
  EXPECT_EQ(price_cell_to_f64(18525, 10).value(), 18525.0);
}

// Options: ms_of_day (1), bid (103), price_type (4), ask (107), date (0). Two rows of one
// contract (the second a difference), one of another.
std::vector<std::uint8_t> option_blob() {
  return TestBlob({1, 103, 4, 107, 0})
      .option("SPY", 20240119, 'C', 470000, "34200000b18525b8b18530b20240102d")
      .option("A&B", 20240216, 'P', 452500, "1be125b8b0b0d0")
      .bytes();
}

TEST(Writers, OptionByteForByte) {
  const auto blob = option_blob();
  EXPECT_EQ(convert(blob, FlatFileSecType::Option, FlatFileFormat::Csv),
            "symbol,expiration,strike,right,ms_of_day,bid,ask,date\n"
            "SPY,20240119,470,C,34200000,185.25,185.3,20240102\n"
            "A&B,20240216,452.5,P,1,-1.25,0,0\n");
  EXPECT_EQ(convert(blob, FlatFileSecType::Option, FlatFileFormat::Jsonl),
            R"({"ask":185.3,"bid":185.25,"date":20240102,"expiration":20240119,"ms_of_day":34200000,"right":"C","strike":470.0,"symbol":"SPY"})"
            "\n"
            R"({"ask":0.0,"bid":-1.25,"date":0,"expiration":20240216,"ms_of_day":1,"right":"P","strike":452.5,"symbol":"A&B"})"
            "\n");
  EXPECT_EQ(convert(blob, FlatFileSecType::Option, FlatFileFormat::Json),
            R"([{"ask":185.3,"bid":185.25,"date":20240102,"expiration":20240119,"ms_of_day":34200000,"right":"C","strike":470.0,"symbol":"SPY"},)"
            R"({"ask":0.0,"bid":-1.25,"date":0,"expiration":20240216,"ms_of_day":1,"right":"P","strike":452.5,"symbol":"A&B"}])");
  EXPECT_EQ(convert(blob, FlatFileSecType::Option, FlatFileFormat::Html),
            "<table>\n<thead><tr><th>symbol</th><th>expiration</th><th>strike</th><th>right</th>"
            "<th>ms_of_day</th><th>bid</th><th>ask</th><th>date</th></tr></thead>\n<tbody>\n"
            "<tr><td>SPY</td><td>20240119</td><td>470</td><td>C</td><td>34200000</td>"
            "<td>185.25</td><td>185.3</td><td>20240102</td></tr>\n"
            "<tr><td>A&amp;B</td><td>20240216</td><td>452.5</td><td>P</td><td>1</td><td>-1.25</td>"
            "<td>0</td><td>0</td></tr>\n"
            "</tbody>\n</table>\n");
}

TEST(Writers, StockEmptyQuotingAndEscaping) {
  // No price type column: prices are raw integers. A root with a comma and a quote is quoted in
  // CSV, escaped in JSON and HTML.
  const auto blob = TestBlob({1, 103}).stock("X,\"Y\"<", "5b18525d").bytes();
  EXPECT_EQ(convert(blob, FlatFileSecType::Stock, FlatFileFormat::Csv),
            "symbol,ms_of_day,bid\n\"X,\"\"Y\"\"<\",5,18525\n");
  EXPECT_EQ(convert(blob, FlatFileSecType::Stock, FlatFileFormat::Jsonl),
            "{\"bid\":18525,\"ms_of_day\":5,\"symbol\":\"X,\\\"Y\\\"<\"}\n");
  EXPECT_EQ(convert(blob, FlatFileSecType::Stock, FlatFileFormat::Html),
            "<table>\n<thead><tr><th>symbol</th><th>ms_of_day</th><th>bid</th></tr></thead>\n"
            "<tbody>\n<tr><td>X,&quot;Y&quot;&lt;</td><td>5</td><td>18525</td></tr>\n"
            "</tbody>\n</table>\n");

  const auto empty = TestBlob({1, 103, 4}).bytes();
  EXPECT_EQ(convert(empty, FlatFileSecType::Stock, FlatFileFormat::Csv), "symbol,ms_of_day,bid\n");
  EXPECT_EQ(convert(empty, FlatFileSecType::Stock, FlatFileFormat::Jsonl), "");
  EXPECT_EQ(convert(empty, FlatFileSecType::Stock, FlatFileFormat::Json), "[]");
  EXPECT_EQ(convert(empty, FlatFileSecType::Stock, FlatFileFormat::Html),
            "<table>\n<thead><tr><th>symbol</th><th>ms_of_day</th><th>bid</th></tr></thead>\n"
            "<tbody>\n</tbody>\n</table>\n");

  // JSON keeps one key of a repeated name, the later value; control bytes are escaped.
  const auto repeated = TestBlob({250, 250}).stock("a\tb\x01", "1b2d").bytes();
  EXPECT_EQ(convert(repeated, FlatFileSecType::Stock, FlatFileFormat::Csv),
            "symbol,unknown_250,unknown_250\na\tb\x01,1,2\n");
  EXPECT_EQ(convert(repeated, FlatFileSecType::Stock, FlatFileFormat::Jsonl),
            "{\"symbol\":\"a\\tb\\u0001\",\"unknown_250\":2}\n");

  // A bad price type fails the conversion, leaving nothing.
  const auto bad = TestBlob({103, 4}).stock("S", "5b20d0").bytes();
  EXPECT_EQ(convert(bad, FlatFileSecType::Stock, FlatFileFormat::Csv),
            "error: decode failed (codec: flatfile price_type 20 outside valid range [0, 19]): "
            "flatfile price_type 20 outside valid range [0, 19]");
}

// A conversion whose caller went away (stop requested) or that fails part-way leaves the older
// destination as it was and no temporary file; the source stays.
TEST(Writers, StoppedOrFailedConversionKeepsOlderFile) {
  ScratchDir dir;
  const auto blob = option_blob();
  write_text(dir / "blob", std::string(blob.begin(), blob.end()));
  write_text(dir / "out.csv", "old\n");
  std::stop_source stop;
  stop.request_stop();
  const Status stopped =
      decode_file(dir / "blob", FlatFileSecType::Option, dir / "out.csv", FlatFileFormat::Csv,
                  stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().get<Error::Io>()->code, ECANCELED);
  // A bad record after a good one: the walk fails after the output was begun.
  auto bad = TestBlob({1}).stock("SPY", "1d").stock("SPY", "2d", 20230229).bytes();
  write_text(dir / "bad", std::string(bad.begin(), bad.end()));
  EXPECT_FALSE(decode_file(dir / "bad", FlatFileSecType::Stock, dir / "out.csv",
                           FlatFileFormat::Csv));
  EXPECT_FALSE(decode_file(dir / "missing", FlatFileSecType::Stock, dir / "out.csv",
                           FlatFileFormat::Csv));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"bad", "blob", "out.csv"}));
  EXPECT_EQ(read_text(dir / "out.csv"), "old\n");
  EXPECT_EQ(read_bytes(dir / "blob"), blob);
}

// Random blobs of every served dataset: our CSV, JSONL and JSON read back by Python's own
// readers equal the rows of the pure-Python reader.
TEST(Writers, RandomBlobsReadBack) {
  ScratchDir dir;
  const std::pair<const char*, const char*> datasets[] = {
      {"OPTION", "EOD"}, {"OPTION", "OPEN_INTEREST"}, {"OPTION", "TRADE_QUOTE"},
      {"STOCK", "EOD"},  {"STOCK", "TRADE_QUOTE"}};
  int seed = 1;
  for (const auto& [sec, req] : datasets) {
    const fs::path blob = synthetic_blob(dir / "blob", sec, req, seed++, 6, 70);
    const FlatFileSecType s = *parse_sec_type(sec);
    for (const char* format : {"csv", "jsonl", "json"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", sec, req, format));
      const fs::path out = dir / fmt::format("out.{}", format);
      ASSERT_TRUE(decode_file(blob, s, out, *parse_format(format)));
      const auto check = nlohmann::json::parse(python(fmt::format(
          "-m testing.flatfile_wire check {} {} {} {}", blob.string(), sec, format, out.string())));
      EXPECT_TRUE(check["ok"].get<bool>()) << check["detail"];
    }
  }
}

}  // namespace
}  // namespace velqor::flatfiles::test
