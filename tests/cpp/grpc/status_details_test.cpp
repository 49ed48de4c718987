// The retry hint and HTTP status of a failed status, and the texts of the trailers.
#include <gtest/gtest.h>

#include "core/grpc/channel_error.hpp"
#include "core/grpc/detail/grpc_text.hpp"

namespace velqor::grpc {
namespace {

// Builds status details by hand in the protobuf wire format and checks what the decoder takes from
// them, then checks the trailer decoders and the texts of channel errors. The small builders nest:
// a varint makes keys, lengths and numbers, field adds a key, duration and retry form the delay,
// and any wraps it with its type URL as one detail entry. Because the bytes are assembled freely,
// the tests can also produce entries that a normal encoder would not write.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}
// The key packs the field number above three bits of wire type. Type 2 is followed by a length, so
// field(1, 2, "ab") yields 0a 02 61 62; for type 0 the payload must already be a varint.
std::string field(int num, int wire, const std::string& payload) {
  std::string k = varint(static_cast<std::uint64_t>(num << 3 | wire));
  return wire == 2 ? k + varint(payload.size()) + payload : k + payload;
}
// Zero parts are left out, as proto3 encoders do, so duration(0, 0) is an empty string. A negative
// nanosecond count is sign-extended to 64 bits first and takes ten bytes.
std::string duration(std::int64_t s, std::int32_t n) {
  std::string d;
  if (s) d += field(1, 0, varint(static_cast<std::uint64_t>(s)));
  if (n) d += field(2, 0, varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(n))));
  return d;
}
std::string any(const std::string& url, const std::string& value) {
  return field(3, 2, field(1, 2, url) + field(2, 2, value));
}
std::string retry(std::int64_t s, std::int32_t n) { return field(1, 2, duration(s, n)); }
const std::string kUrl = "type.googleapis.com/google.rpc.RetryInfo";

std::optional<std::chrono::nanoseconds> hint(const std::string& details) {
  return decode_status_details(GrpcStatus{8, "m", details, {}}).retry_after;
}

TEST(StatusDetails, RetryHint) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(hint(""), std::nullopt);
  EXPECT_EQ(hint(any(kUrl, retry(3, 500'000'000))), seconds(3) + nanoseconds(500'000'000));
  EXPECT_EQ(hint(any(kUrl, retry(2, 0)) + any(kUrl, retry(5, 0))), seconds(2));  // first wins
  // The first entry with a matching type decides even when its value cannot be decoded: a lone
  // 0xff is a varint that breaks off.
  EXPECT_EQ(hint(any(kUrl, "\xff") + any(kUrl, retry(5, 0))), std::nullopt);     // no second try
  // The type name also matches without its host prefix, but letter case and any extra character
  // count.
  EXPECT_EQ(hint(any("google.rpc.RetryInfo", retry(1, 0))), seconds(1));
  EXPECT_EQ(hint(any("google.rpc.retryinfo", retry(1, 0))), std::nullopt);
  EXPECT_EQ(hint(any(kUrl + "x", retry(1, 0))), std::nullopt);
  EXPECT_EQ(hint(any("a\xff", "") + any(kUrl, retry(1, 0))), std::nullopt);  // bad UTF-8 spoils all
  EXPECT_EQ(hint(any(kUrl, retry(-1, 0))), std::nullopt);
  EXPECT_EQ(hint(any(kUrl, retry(0, -5))), std::nullopt);
  // Nanoseconds must stay below one full second; a billion is rejected, not carried over into the
  // seconds.
  EXPECT_EQ(hint(any(kUrl, retry(0, 1'000'000'000))), std::nullopt);
  EXPECT_EQ(hint(any(kUrl, "")), std::nullopt);                 // no retry_delay
  EXPECT_EQ(hint(any(kUrl, field(1, 2, ""))), nanoseconds(0));  // present and zero
  // The status's own code and message inside the details are ignored.
  const RpcFailure f = decode_status_details(GrpcStatus{
      14, "outer", field(1, 0, varint(3)) + field(2, 2, "inner") + any(kUrl, retry(1, 0)), {}});
  EXPECT_EQ(f.code, 14u);
  EXPECT_EQ(f.message, "outer");
  EXPECT_EQ(f.retry_after, seconds(1));
}

TEST(StatusDetails, HttpStatusCode) {
  // Surrounding blanks, one plus sign and leading zeros are accepted. The value must fit 16 bits,
  // so 65535 passes and 65536 gives no hint, as does any other character.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"429", 429},          {" 429\t", 429},
      {"+429", 429},         {"00429", 429},
      {"65535", 65535},      {"65536", std::nullopt},
      {"-1", std::nullopt},  {"", std::nullopt},
      {"4a9", std::nullopt}, {"42\xc3\xa9", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    const RpcFailure f =
        decode_status_details(GrpcStatus{8, "", "", {{"http_status_code", value}}});
    EXPECT_EQ(f.http_status_code, want) << value;
  }
  EXPECT_EQ(decode_status_details(GrpcStatus{8, "", "", {}}).http_status_code, std::nullopt);
}

TEST(TrailerTexts, PercentDecodingAndBase64) {
  // %20 and %25 are decoded, while the malformed %zz and the cut-off %4 stay as they are.
  EXPECT_EQ(detail::percent_decode("a%20b%25c%zz%4"), "a b%c%zz%4");
  EXPECT_EQ(detail::base64_decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(detail::base64_decode("aGVsbG8").value(), "hello");
  EXPECT_EQ(detail::base64_decode("!!!").error(), "invalid base64 byte 0x21 at offset 0");
}

TEST(ChannelErrorMapping, H2ErrorsAndConnectFailures) {
  using K = H2Error::Kind;
  EXPECT_EQ(h2_error_to_channel_error({K::GoAway, 7, "go away"}).display(),
            "h2 connection closed: go away");
  EXPECT_EQ(h2_error_to_channel_error({K::Reset, 7, "refused"}).display(),
            "h2 stream refused: refused");
  EXPECT_EQ(h2_error_to_channel_error({K::Reset, 8, "cancel"}).display(), "h2 stream: cancel");
  // Same kind and code as the refused stream above; here the text alone makes it a closed
  // connection.
  EXPECT_EQ(h2_error_to_channel_error({K::Reset, 7, "inactive stream"}).display(),
            "h2 connection closed: inactive stream");
  EXPECT_EQ(undecodable_status_error("non-string panic payload").display(),
            "rpc failed: grpc-status=13: server sent an undecodable status trailer: non-string "
            "panic payload");

  const IoError refused{std::make_error_code(std::errc::connection_refused), "Connection refused"};
  const IoError timed{std::make_error_code(std::errc::timed_out), "timed out"};
  auto map = [](ConnectFailure f) { return connect_error_to_channel_error("h", 443, f).display(); };
  EXPECT_EQ(map({ConnectorError{ConnectorError::Tcp{.source = refused}}}),
            "tcp connect to h:443: Connection refused");
  EXPECT_EQ(map({ConnectorError{ConnectorError::Tcp{.source = timed}}}), "tcp connect to h:443: timed out");
  EXPECT_EQ(map({ConnectorError{ConnectorError::Tls{.source = refused}}}),
            "tls handshake to h: Connection refused");
  EXPECT_EQ(map({ConnectorError{ConnectorError::InvalidServerName{"a b"}}}),
            "invalid server name \"a b\" for TLS");
  // A bare timeout counts as a closed connection, while any other bare I/O error below reads as a
  // failed TCP connect. The same timeout inside a Tcp error, above, keeps the TCP wording.
  EXPECT_EQ(map({timed}), "h2 connection closed: connect to h:443 timed out: timed out");
  EXPECT_EQ(map({refused}), "tcp connect to h:443: Connection refused");
  EXPECT_EQ(map({ConnectFailure::Other{"odd"}}), "h2 handshake: odd");
  // On its own the connector error knows no host or port; the mapping adds them.
  EXPECT_EQ((ConnectorError{ConnectorError::Tcp{.source = refused}}.display()),
            "tcp connect: Connection refused");
}

}  // namespace
}  // namespace velqor::grpc
