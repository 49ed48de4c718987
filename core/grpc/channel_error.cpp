/*
 * Turns connect, HTTP/2 and gRPC status failures into one ChannelError, words it for people, and
 * maps it onto the core Error. A failed connect goes through connect_error_to_channel_error, which
 * unpacks the nested cause and hands HTTP/2 faults to h2_error_to_channel_error. A failed call
 * goes through status_to_channel_error, where a small protobuf cursor digs the retry hint out of
 * the status details. Both paths meet in to_error, which keeps the number, message and hints of a
 * failed call as fields and flattens the transport failures to a kind plus display text. No state
 * is shared between calls; the parsing steps pass views into the caller's status, so that must
 * outlive them.
 */
#include "core/grpc/channel_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/util/name_table.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/pbwire.hpp"
#include "core/util/text.hpp"

namespace velqor::grpc {

// Prints the code as received, even one above 16 that to_error would replace with 2.
std::string RpcFailure::display() const {
  if (message.empty()) return fmt::format("grpc-status={}", code);
  return fmt::format("grpc-status={}: {}", code, message);
}

// Nested failures are worded by their own display, so a failed call with code 14 and message
// "gone" reads "rpc failed: grpc-status=14: gone".
std::string ChannelError::display() const {
  return std::visit(
      overloaded{
          [](const TcpConnect& e) {
            return fmt::format("tcp connect to {}:{}: {}", e.host, e.port, e.source);
          },
          [](const TlsHandshake& e) {
            return fmt::format("tls handshake to {}: {}", e.host, e.source);
          },
          [](const InvalidServerName& e) {
            return fmt::format("invalid server name {} for TLS", text::quoted(e.host));
          },
          [](const H2Handshake& e) { return fmt::format("h2 handshake: {}", e.message); },
          [](const H2Stream& e) { return fmt::format("h2 stream: {}", e.message); },
          [](const H2StreamRefused& e) { return fmt::format("h2 stream refused: {}", e.message); },
          [](const InvalidMethodPath& e) {
            return fmt::format("invalid method path {}: {}", text::quoted(e.path), e.source);
          },
          [](const RpcFailed& e) { return fmt::format("rpc failed: {}", e.status.display()); },
          [](const RpcDeadline& e) {
            return fmt::format("rpc deadline {}ms elapsed", e.deadline_ms);
          },
          [](const H2ConnectionClosed& e) {
            return fmt::format("h2 connection closed: {}", e.message);
          },
      },
      v);
}

// Taken by value so that the message of a failed call can be moved into the result instead of
// copied.
Error to_error(ChannelError e) {
  using CE = ChannelError;
  // Renders the whole of e, so it must run while e is still intact. The RpcFailed branch moves the
  // message out and therefore builds its error without this helper.
  auto transport = [&e](TransportErrorKind k) -> Error { return Error::Transport{k, e.display()}; };
  return std::visit(
      overloaded{
          [&](const CE::TcpConnect&) { return transport(TransportErrorKind::Tcp); },
          [&](const CE::TlsHandshake&) { return transport(TransportErrorKind::Tls); },
          [&](const CE::InvalidServerName&) {
            return transport(TransportErrorKind::InvalidServerName);
          },
          [&](const CE::H2Handshake&) { return transport(TransportErrorKind::H2Handshake); },
          [&](const CE::H2Stream&) { return transport(TransportErrorKind::H2Stream); },
          [&](const CE::H2StreamRefused&) {
            return transport(TransportErrorKind::H2StreamRefused);
          },
          [&](const CE::InvalidMethodPath&) { return transport(TransportErrorKind::InvalidPath); },
          [&](CE::RpcFailed& f) -> Error {
            // gRPC defines the codes 0 to 16. A 16 passes through unchanged, while 17 becomes 2.
            const std::uint32_t code = f.status.code <= 16 ? f.status.code : 2;
            return Error::Grpc{code, std::move(f.status.message), f.status.retry_after,
                               f.status.http_status_code};
          },
          [&](const CE::RpcDeadline& d) -> Error { return Error::Timeout{d.deadline_ms}; },
          [&](const CE::H2ConnectionClosed&) {
            return transport(TransportErrorKind::ConnectionClosed);
          },
      },
      e.v);
}

}  // namespace velqor::grpc

namespace velqor::grpc {
namespace {

std::string io_text(const IoError& e) { return e.text; }

// Just enough protobuf reading for google.rpc.Status / Any / RetryInfo / Duration: a cursor over
// one message; any malformed byte spoils the whole read.
class WireReader {
 public:
  // Borrows the bytes without copying them. Empty input is done at once and counts as a
  // well-formed message with no fields.
  explicit WireReader(std::string_view bytes)
      : p_(reinterpret_cast<const pbwire::Byte*>(bytes.data())), end_(p_ + bytes.size()) {}

  // Meaningful between fields: a message ends properly only where the next key would start, so the
  // read loops test this before each key.
  bool done() const { return p_ == end_; }

  bool varint(std::uint64_t& out) { return step(pbwire::varint(p_, end_, out)); }

  // False on a malformed key (above 32 bits, wire type 6/7, field 0).
  bool key(std::uint32_t& field, std::uint32_t& wire) {
    pbwire::Key k;
    if (!step(pbwire::key(p_, end_, k, fault_))) return false;
    field = k.field;
    wire = k.wire;
    return true;
  }

  // Yields a view into the input, not a copy. The cursor moves by len without a bounds test of its
  // own, so it depends on pbwire::length accepting only a length that fits before end_.
  bool bytes(std::string_view& out) {
    std::size_t len = 0;
    if (!step(pbwire::length(p_, end_, len, fault_))) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  // Each message level skips groups nested up to the depth budget of the response reader.
  bool skip(std::uint32_t field, std::uint32_t wire) {
    return step(pbwire::skip(p_, end_, pbwire::Key{field, wire}, kDepth, fault_));
  }

 private:
  static constexpr std::uint32_t kDepth = 100;

  // The pbwire calls return the position after what they read, or null on failure. On null the
  // cursor stays where it was, and the caller is expected to give up on the message.
  bool step(const pbwire::Byte* next) {
    if (!next) return false;
    p_ = next;
    return true;
  }

  const pbwire::Byte* p_;
  const pbwire::Byte* end_;
  pbwire::Fault fault_;
};

// Both members point into the status details they were read from, so an Any must not outlive that
// string.
struct Any {
  std::string_view type_url;
  std::string_view value;
};

// An empty vector means a readable status without details; nullopt means some part was malformed.
// One bad byte discards the entries already collected too.
std::optional<std::vector<Any>> read_status_details(std::string_view bytes) {
  std::vector<Any> out;
  WireReader r(bytes);
  while (!r.done()) {
    std::uint32_t f, w;
    if (!r.key(f, w)) return std::nullopt;
    // Field 3 is the repeated details list of google.rpc.Status. The code and message fields are
    // skipped, since the caller already has both from the trailers. Wire type 2 is
    // length-delimited, the only form an embedded message may take.
    if (f == 3) {
      std::string_view inner;
      if (w != 2 || !r.bytes(inner)) return std::nullopt;
      Any any;
      WireReader a(inner);
      while (!a.done()) {
        std::uint32_t af, aw;
        if (!a.key(af, aw)) return std::nullopt;
        if (af == 1 || af == 2) {
          std::string_view v;
          if (aw != 2 || !a.bytes(v)) return std::nullopt;
          if (af == 1) {
            // A protobuf string must be UTF-8, so a bad type_url spoils the read, while value is
            // plain bytes and is taken as it comes. If either field repeats, the last one wins.
            if (!text::is_valid_utf8(v)) return std::nullopt;
            any.type_url = v;
          } else {
            any.value = v;
          }
        } else if (!a.skip(af, aw)) {
          return std::nullopt;
        }
      }
      out.push_back(any);
    } else if (!r.skip(f, w)) {
      return std::nullopt;
    }
  }
  return out;
}

// Reads the Duration in field 1 of a RetryInfo. The result is nullopt when the delay is missing,
// malformed, negative or has nanos out of range.
std::optional<std::chrono::nanoseconds> read_retry_info(std::string_view bytes) {
  WireReader r(bytes);
  bool have_delay = false;
  // Kept outside the loop so that a repeated delay merges as protobuf asks: a second Duration
  // carrying only nanos leaves the seconds of the first in place.
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  while (!r.done()) {
    std::uint32_t f, w;
    if (!r.key(f, w)) return std::nullopt;
    if (f != 1) {
      if (!r.skip(f, w)) return std::nullopt;
      continue;
    }
    std::string_view dur;
    if (w != 2 || !r.bytes(dur)) return std::nullopt;
    // Set even when the Duration is empty, because protobuf leaves out zero fields. A present but
    // empty delay therefore gives 0ns, not an absent hint.
    have_delay = true;
    WireReader d(dur);
    while (!d.done()) {
      std::uint32_t df, dw;
      if (!d.key(df, dw)) return std::nullopt;
      if (df == 1 || df == 2) {
        std::uint64_t v;
        if (dw != 0 || !d.varint(v)) return std::nullopt;
        if (df == 1) {
          // A negative int64 travels as its two's complement in 64 bits, so the cast brings back
          // the sign and the range check below can reject it.
          seconds = static_cast<std::int64_t>(v);
        } else {
          // Keeps the low 32 bits, as protobuf does for an int32 sent as a longer varint.
          nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        }
      } else if (!d.skip(df, dw)) {
        return std::nullopt;
      }
    }
  }
  // Must come before the clamp below, which limits only the upper side: a hugely negative count of
  // seconds would still overflow when converted to nanoseconds.
  if (!have_delay || seconds < 0 || nanos < 0 || nanos >= 1'000'000'000) return std::nullopt;
  // Saturate instead of overflowing for absurd hints; the retry step caps them anyway.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035 seconds, one less than the whole seconds that fit in 64 bits of
  // nanoseconds. The spare second leaves room for adding up to 999999999 nanos.
  const std::int64_t s = std::min(seconds, kMaxSeconds);
  return std::chrono::seconds(s) + std::chrono::nanoseconds(nanos);
}

// Accepts a decimal number that fits 16 bits, with blanks around it and one leading plus. " +200 "
// gives 200; "", "+", "-1", "20x" and "65536" give nullopt. The number is not held to the range of
// real HTTP statuses, so "0" gives 0.
std::optional<std::uint16_t> parse_http_status(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 65535 * 10 + 9 before the test and cannot
    // wrap, however long the input is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ConnectorError::display() const {
  return std::visit(
      overloaded{
          [](const Tcp& e) { return fmt::format("tcp connect: {}", io_text(e.source)); },
          [](const Tls& e) { return fmt::format("tls handshake: {}", io_text(e.source)); },
          [](const InvalidServerName& e) {
            return fmt::format("invalid server name {}", text::quoted(e.host));
          },
      },
      v);
}

// Quotes the text and names the variant, but leaves out the error code and the resolving, setup,
// verify_result and rejection fields. The doubled braces print as single ones.
std::string ConnectorError::debug() const {
  return std::visit(overloaded{
                        [](const Tcp& e) {
                          return fmt::format("Tcp {{ source: {} }}", text::quoted(e.source.text));
                        },
                        [](const Tls& e) {
                          return fmt::format("Tls {{ source: {} }}", text::quoted(e.source.text));
                        },
                        [](const InvalidServerName& e) {
                          return fmt::format("InvalidServerName {{ host: {} }}",
                                             text::quoted(e.host));
                        },
                    },
                    v);
}

RpcFailure decode_status_details(const GrpcStatus& status) {
  // Code and message are copied as they are; the two hints start absent and are filled in only if
  // found and readable.
  RpcFailure out{status.code, status.message, std::nullopt, std::nullopt};
  if (!status.details.empty()) {
    if (auto details = read_status_details(status.details)) {
      constexpr std::string_view kSuffix = "google.rpc.RetryInfo";
      for (const Any& any : *details) {
        // Compares only the end of the URL, so "type.googleapis.com/google.rpc.RetryInfo" matches
        // whatever its prefix.
        if (any.type_url.size() >= kSuffix.size() && any.type_url.ends_with(kSuffix)) {
          // The first RetryInfo decides: if its value is unreadable the hint stays absent, and
          // later entries are not tried.
          out.retry_after = read_retry_info(any.value);
          break;
        }
      }
    }
  }
  for (const auto& [name, value] : status.metadata) {
    if (name == "http_status_code") {
      // The first entry of this exact name decides as well, even when its value does not parse.
      out.http_status_code = parse_http_status(value);
      break;
    }
  }
  return out;
}

// Does not look at the code, so a status of 0 would also become RpcFailed; calling it only for
// failed calls is up to the caller.
ChannelError status_to_channel_error(const GrpcStatus& status) {
  return {ChannelError::RpcFailed{decode_status_details(status)}};
}

// The tests run from the widest failure to the narrowest, and the first match wins.
ChannelError h2_error_to_channel_error(const H2Error& e) {
  using K = H2Error::Kind;
  if (e.kind == K::GoAway || e.kind == K::Io) return {ChannelError::H2ConnectionClosed{e.text}};
  // An operation on a dead stream is reported as a closed connection, whatever its kind. The text
  // is searched too, for errors that carry the words but not the flag. This comes before the
  // refusal test, so a reset with code 7 that mentions an inactive stream counts as closed.
  if (e.inactive_stream || e.text.find("inactive stream") != std::string::npos) {
    return {ChannelError::H2ConnectionClosed{e.text}};
  }
  // The code is trusted only for the kinds that carry one: a Reset with 7 is a refusal, a Reset
  // with 8 or a User error with 7 is a plain stream failure.
  if ((e.kind == K::Reset || e.kind == K::Code) && e.code == 7) {
    return {ChannelError::H2StreamRefused{e.text}};
  }
  return {ChannelError::H2Stream{e.text}};
}

// 13 is gRPC's INTERNAL. It lies within 0 to 16, so to_error passes it on unchanged.
ChannelError undecodable_status_error(std::string_view what) {
  return {ChannelError::RpcFailed{
      RpcFailure{13, fmt::format("server sent an undecodable status trailer: {}", what),
                 std::nullopt, std::nullopt}}};
}

namespace {

// X509_V_ERR_HOSTNAME_MISMATCH: a certificate made out for another name, whatever signed it.
constexpr long kHostnameMismatch = 62;

// A handshake's failure on the channels, where the server's chain was refused: what it was
// checked against, since a user who set the system's trust settings expects them to count
// (DESIGN.md, the gRPC channels' built-in roots).
std::string refused_chain(const ConnectorError::Tls& t) {
  // The note is added only where another set of roots could matter. A handshake that broke off
  // with no certificate fault (0), or a certificate for another name, would fail the same way with
  // any roots.
  if (t.verify_result == 0 || t.verify_result == kHostnameMismatch) return t.source.text;
  return t.source.text +
         " (checked against the client's built-in web roots, never the system's store: "
         "SSL_CERT_FILE and SSL_CERT_DIR are the login's settings and change nothing here)";
}

}  // namespace

ChannelError connect_error_to_channel_error(std::string_view host, std::uint16_t port,
                                            const ConnectFailure& failure) {
  // One owned copy of the host, captured by reference in the visitors below, which run before this
  // function returns.
  const std::string h(host);
  return std::visit(overloaded{
                        [&](const ConnectorError& c) -> ChannelError {
                          return std::visit(
                              overloaded{
                                  [&](const ConnectorError::Tcp& t) -> ChannelError {
                                    return {ChannelError::TcpConnect{h, port, t.source.text}};
                                  },
                                  [&](const ConnectorError::Tls& t) -> ChannelError {
                                    return {ChannelError::TlsHandshake{h, refused_chain(t)}};
                                  },
                                  [&](const ConnectorError::InvalidServerName& n) -> ChannelError {
                                    return {ChannelError::InvalidServerName{n.host}};
                                  },
                              },
                              c.v);
                        },
                        [&](const H2Error& e) { return h2_error_to_channel_error(e); },
                        [&](const IoError& e) -> ChannelError {
                          // Compares against the portable condition, so the code's category must
                          // map to the generic one for a timeout to be recognised. A timeout
                          // inside ConnectorError::Tcp does not come here and stays a TcpConnect.
                          if (e.code == std::errc::timed_out) {
                            // H2ConnectionClosed has no fields for host and port, so they are
                            // written into the text.
                            return {ChannelError::H2ConnectionClosed{
                                fmt::format("connect to {}:{} timed out: {}", h, port, e.text)}};
                          }
                          return {ChannelError::TcpConnect{h, port, e.text}};
                        },
                        [&](const ConnectFailure::Other& o) -> ChannelError {
                          return {ChannelError::H2Handshake{o.text}};
                        },
                    },
                    failure.cause);
}

std::string_view h2_error_code_name(std::uint32_t code) {
  // Indexed by the code itself, 0 to 13, so the order must stay that of the standard: entry 7 is
  // REFUSED_STREAM.
  static constexpr std::string_view kNames[] = {"NO_ERROR",
                                                "PROTOCOL_ERROR",
                                                "INTERNAL_ERROR",
                                                "FLOW_CONTROL_ERROR",
                                                "SETTINGS_TIMEOUT",
                                                "STREAM_CLOSED",
                                                "FRAME_SIZE_ERROR",
                                                "REFUSED_STREAM",
                                                "CANCEL",
                                                "COMPRESSION_ERROR",
                                                "CONNECT_ERROR",
                                                "ENHANCE_YOUR_CALM",
                                                "INADEQUATE_SECURITY",
                                                "HTTP_1_1_REQUIRED"};
  return table_name(kNames, code, "UNKNOWN");
}

}  // namespace velqor::grpc
