// The one error type of the core. Every fallible operation returns Result<T>; the Python layer
// maps the variant and kind to an exception and uses display() as its message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velqor {

enum class TransportErrorKind : std::uint8_t {
  Tcp,
  Tls,
  InvalidServerName,
  H2Handshake,
  H2Stream,
  H2StreamRefused,
  ConnectionClosed,
  InvalidPath,
};
enum class AuthErrorKind : std::uint8_t { InvalidCredentials, NetworkError, ServerError, Timeout };
enum class StreamErrorKind : std::uint8_t {
  ConnectionRefused,
  Timeout,
  ProtocolError,
  Disconnected,
  TooManyRequests,
  ReentrantDrain,
};

std::string_view display(TransportErrorKind k);     // "tcp", "h2_stream", ...
std::string_view debug_name(TransportErrorKind k);  // "Tcp", "H2Stream", ...
std::string_view display(AuthErrorKind k);
std::string_view display(StreamErrorKind k);
// "Ok", "Cancelled", ... "Unauthenticated"; codes outside 0..16 read "Unknown".
std::string_view grpc_code_name(std::uint32_t code);

struct ConfigErrorKind {
  struct OutOfRange {
    std::string field;
    std::int64_t value, min, max;
  };
  struct MissingField {
    std::string text;
  };
  struct InvalidValue {
    std::string field;
    std::string message;
  };
  struct Io {
    std::string text;
  };
  struct TomlParse {
    std::string text;
  };
  struct Internal {
    std::string text;
  };
  std::variant<OutOfRange, MissingField, InvalidValue, Io, TomlParse, Internal> v;

  std::string display() const;
  std::string debug() const;
};

// How unpacking a response chunk failed.
struct DecompressErrorKind {
  struct Zstd {
    std::string name;
  };
  struct UnknownAlgorithm {
    std::int32_t algo;
  };
  struct MessageTooLarge {
    std::uint64_t size;
    std::uint64_t max;
  };
  std::variant<Zstd, UnknownAlgorithm, MessageTooLarge> v;

  std::string display() const;
  std::string debug() const;
};

// How decoding a whole response table failed.
struct DecodeErrorKind {
  struct TruncatedRow {
    std::uint64_t row_idx, expected_columns, actual_columns;
  };
  struct ColumnTypeMismatch {
    std::uint64_t row_idx;
    std::string column_name, expected, actual;
  };
  struct Protobuf {
    std::string text;
  };
  struct Codec {
    std::string text;
  };
  struct Arrow {
    std::string text;
  };
  std::variant<TruncatedRow, ColumnTypeMismatch, Protobuf, Codec, Arrow> v;

  std::string display() const;
  std::string debug() const;
};

struct FlatFilesFailure {
  struct AuthRejected {
    std::uint16_t reason_code;
  };
  struct RequestRejected {
    std::string server_message;
  };
  struct StreamTruncated {
    std::uint64_t bytes_received;
  };
  std::variant<AuthRejected, RequestRejected, StreamTruncated> v;

  std::string display() const;
  std::string debug() const;
};

// A band of a sharded pull as its error lists it: the texts the band holds.
struct FailedBand {
  std::string start;
  std::string end;
  std::optional<std::string> right;  // "call" or "put" when the band overrides the right
};

// The underlying error a Decode or Config error may carry; immutable once built.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

class Error {
 public:
  struct Transport {
    TransportErrorKind kind;
    std::string message;
  };
  struct Grpc {
    std::uint32_t code;  // 0..16
    std::string message;
    std::optional<std::chrono::nanoseconds> retry_after;
    std::optional<std::uint16_t> http_status_code;
  };
  struct Decompress {
    DecompressErrorKind kind;
    std::string message;
  };
  struct Decode {
    DecodeErrorKind kind;
    std::string message;
    std::shared_ptr<const ErrorSource> source;
  };
  struct Auth {
    AuthErrorKind kind;
    std::string message;
  };
  struct Stream {
    StreamErrorKind kind;
    std::string message;
  };
  struct Config {
    ConfigErrorKind kind;
    std::string message;
    std::shared_ptr<const ErrorSource> source;
  };
  // The login's HTTP client failure; the flags say what kind of failure it was.
  struct Http {
    std::string text;
    bool connect = false;
    bool timeout = false;
  };
  struct Io {
    int code;
    std::string text;
  };
  struct Tls {
    std::string text;
  };
  struct Timeout {
    std::uint64_t duration_ms;
  };
  struct FlatFilesUnavailable {
    FlatFilesFailure failure;
  };
  // Each entry is the debug text of one (subscription kind, contract) pair.
  struct PartialReconnect {
    std::vector<std::string> failed;
  };
  struct PartialShardFetch {
    std::vector<FailedBand> failed;
  };
  struct HandlerReentrancy {};

  using Variant = std::variant<Transport, Grpc, Decompress, Decode, Auth, Stream, Config, Http, Io,
                               Tls, Timeout, FlatFilesUnavailable, PartialReconnect,
                               PartialShardFetch, HandlerReentrancy>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Error(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  // Configuration errors: the detail is both the kind's message and the error's message.
  static Error invalid_value(std::string_view field, std::string_view detail);
  static Error out_of_range(std::string_view field, std::int64_t value, std::int64_t min,
                            std::int64_t max);
  static Error config_io(std::string text, std::string message, int errno_code, std::string cause);
  // Config of kind MissingField: "missing required field: <field>".
  static Error missing_field(std::string_view field);
  // Config of kind Internal; the text is both the kind's and the error's message.
  static Error internal(std::string_view text);
  // Decode of kind Codec; the text is both the kind's and the error's message.
  static Error codec(std::string_view text);
  static Error auth(AuthErrorKind kind, std::string message) {
    return Auth{kind, std::move(message)};
  }
  static Error io(int errno_code);

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// Codes of Error::Io that are no errno: kinds of I/O failure the operating system has no number
// for. Every other code is the errno of the failure.
inline constexpr int kIoUnexpectedEof = -2;  // the peer or the data ended before what was needed
inline constexpr int kIoWriteZero = -3;      // a write that took no byte
inline constexpr int kIoOther = -4;          // a failure of no particular kind

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace velqor
