/*
 * Builds the common errors and turns every error into text in two forms. The display functions
 * give a sentence for people, while the debug functions mirror the type's structure with field
 * names, Some/None and quoted strings. Both work by visiting a variant: Error picks the
 * alternative, then hands any nested kind or failure to that type's own display or debug and wraps
 * the result. The static builders fill the kind and the message separately, so the two must agree
 * where both end up in one line. Nothing here keeps mutable state.
 */
#include "core/error/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/util/name_table.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/text.hpp"

namespace velqor {
namespace {

using text::quoted;

// Absent and present values stay distinguishable in debug text: nullopt reads None, a set duration
// reads Some(...) around its compact form, and a zero duration still counts as set.
std::string opt_debug_ns(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return "None";
  return fmt::format("Some({})", text::compact_duration_ns(static_cast<std::uint64_t>(d->count())));
}

// Formats the value with a plain {}, so a string would come out unquoted; here it serves numbers,
// where an HTTP status of 503 reads Some(503) and an unset one None.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

// An operating-system I/O error as the source of a Config error.
class IoSource final : public ErrorSource {
 public:
  IoSource(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override {
    // Doubled braces are fmt's escape for one literal brace, so code 2 gives Os { code: 2,
    // message: ... } with the text quoted. This form appears inside Some(...) when a Config error
    // carrying this source is printed by Error::debug().
    return fmt::format("Os {{ code: {}, message: {} }}", code_, quoted(text_));
  }

 private:
  int code_;
  std::string text_;
};

}  // namespace

// The table must follow the declaration order of TransportErrorKind, because a kind's numeric
// value picks its entry: H2Stream is the fifth enumerator, value 4, and the fifth name is
// "h2_stream". Inserting or reordering enumerators without the same change here would silently
// mislabel errors. The returned view points at a string literal, so it stays valid for the whole
// program.
std::string_view display(TransportErrorKind k) {
  static constexpr std::array<std::string_view, 8> names = {"tcp",
                                                            "tls",
                                                            "invalid_server_name",
                                                            "h2_handshake",
                                                            "h2_stream",
                                                            "h2_stream_refused",
                                                            "connection_closed",
                                                            "invalid_path"};
  return table_name(names, k, "unknown");
}

// Parallel to the table in display() above, in the same order but spelled like the enumerators; a
// new transport kind needs an entry in both tables and a larger array size in both.
std::string_view debug_name(TransportErrorKind k) {
  static constexpr std::array<std::string_view, 8> names = {"Tcp",
                                                            "Tls",
                                                            "InvalidServerName",
                                                            "H2Handshake",
                                                            "H2Stream",
                                                            "H2StreamRefused",
                                                            "ConnectionClosed",
                                                            "InvalidPath"};
  return table_name(names, k, "Unknown");
}

// These names already have the enumerators' spelling, so Error::display() and Error::debug() both
// use this one function and auth kinds need no separate debug_name(). The order must match
// AuthErrorKind.
std::string_view display(AuthErrorKind k) {
  static constexpr std::array<std::string_view, 4> names = {"InvalidCredentials", "NetworkError",
                                                            "ServerError", "Timeout"};
  return table_name(names, k, "Unknown");
}

// As with auth kinds, one table serves both text forms, and its order must match StreamErrorKind.
std::string_view display(StreamErrorKind k) {
  static constexpr std::array<std::string_view, 6> names = {"ConnectionRefused", "Timeout",
                                                            "ProtocolError",     "Disconnected",
                                                            "TooManyRequests",   "ReentrantDrain"};
  return table_name(names, k, "Unknown");
}

std::string_view grpc_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 17> names = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The fallback is the table's own entry for code 2, so an out-of-range code such as 99 reads
  // exactly like a genuine status 2. The names alone cannot tell the two apart.
  return table_name(names, code, names[2]);
}

// The visitor has one lambda per alternative and no catch-all, so adding an alternative to the
// variant stops this from compiling until its text is written. The result lands in the parentheses
// of "configuration error (...)".
std::string ConfigErrorKind::display() const {
  return std::visit(
      overloaded{
          [](const OutOfRange& e) {
            // Both bounds are shown as inclusive: field "port" with value 70000, min 1 and max
            // 65535 gives "port: value 70000 outside range [1, 65535]". Error::out_of_range()
            // repeats this wording for its message, so change the two together.
            return fmt::format("{}: value {} outside range [{}, {}]", e.field, e.value, e.min,
                               e.max);
          },
          [](const MissingField& e) { return fmt::format("missing required field: {}", e.text); },
          [](const InvalidValue& e) { return fmt::format("{}: {}", e.field, e.message); },
          [](const Io& e) { return fmt::format("config file I/O: {}", e.text); },
          [](const TomlParse& e) { return fmt::format("TOML parse: {}", e.text); },
          [](const Internal& e) { return fmt::format("internal: {}", e.text); },
      },
      v);
}

// Strings pass through quoted() and numbers do not, which keeps a text that itself contains commas
// or braces apart from the structure around it. Alternatives with named fields print them in
// braces, single-text ones in parentheses.
std::string ConfigErrorKind::debug() const {
  return std::visit(
      overloaded{
          [](const OutOfRange& e) {
            return fmt::format("OutOfRange {{ field: {}, value: {}, min: {}, max: {} }}",
                               quoted(e.field), e.value, e.min, e.max);
          },
          [](const MissingField& e) { return fmt::format("MissingField({})", quoted(e.text)); },
          [](const InvalidValue& e) {
            return fmt::format("InvalidValue {{ field: {}, message: {} }}", quoted(e.field),
                               quoted(e.message));
          },
          [](const Io& e) { return fmt::format("Io({})", quoted(e.text)); },
          [](const TomlParse& e) { return fmt::format("TomlParse({})", quoted(e.text)); },
          [](const Internal& e) { return fmt::format("Internal({})", quoted(e.text)); },
      },
      v);
}

std::string DecompressErrorKind::display() const {
  return std::visit(
      overloaded{
          [](const Zstd& e) { return fmt::format("zstd: {}", e.name); },
          [](const UnknownAlgorithm& e) { return fmt::format("unknown algorithm: {}", e.algo); },
          [](const MessageTooLarge& e) {
            // Both numbers are byte counts given in full, so a size of 5000 against a limit of
            // 4096 reads "decompressed payload size 5000 exceeds max_message_size 4096".
            return fmt::format("decompressed payload size {} exceeds max_message_size {}", e.size,
                               e.max);
          },
      },
      v);
}

std::string DecompressErrorKind::debug() const {
  return std::visit(overloaded{
                        [](const Zstd& e) { return fmt::format("Zstd({})", quoted(e.name)); },
                        [](const UnknownAlgorithm& e) {
                          // The algorithm is kept as the raw number because it is one that has no
                          // known name to print.
                          return fmt::format("UnknownAlgorithm {{ algo: {} }}", e.algo);
                        },
                        [](const MessageTooLarge& e) {
                          return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size,
                                             e.max);
                        },
                    },
                    v);
}

std::string DecodeErrorKind::display() const {
  return std::visit(
      overloaded{
          [](const TruncatedRow& e) {
            // Row index and column counts are printed as stored, without adjustment: index 3 with
            // 5 columns expected and 4 found gives "truncated row at index 3: expected 5, got 4".
            return fmt::format("truncated row at index {}: expected {}, got {}", e.row_idx,
                               e.expected_columns, e.actual_columns);
          },
          [](const ColumnTypeMismatch& e) {
            // Unlike the other display texts of this type, this one quotes its strings, so an
            // empty column name or one with spaces is still visible in the sentence.
            return fmt::format("type mismatch at row {} column {}: expected {}, got {}", e.row_idx,
                               quoted(e.column_name), quoted(e.expected), quoted(e.actual));
          },
          [](const Protobuf& e) { return fmt::format("protobuf decode: {}", e.text); },
          [](const Codec& e) { return fmt::format("codec: {}", e.text); },
          [](const Arrow& e) { return fmt::format("arrow: {}", e.text); },
      },
      v);
}

// Carries the same values as display(), but labels each with its field name; Error::debug() places
// the result after "kind:" in a Decode error.
std::string DecodeErrorKind::debug() const {
  return std::visit(
      overloaded{
          [](const TruncatedRow& e) {
            return fmt::format(
                "TruncatedRow {{ row_idx: {}, expected_columns: {}, actual_columns: {} }}",
                e.row_idx, e.expected_columns, e.actual_columns);
          },
          [](const ColumnTypeMismatch& e) {
            return fmt::format(
                "ColumnTypeMismatch {{ row_idx: {}, column_name: {}, expected: {}, actual: {} }}",
                e.row_idx, quoted(e.column_name), quoted(e.expected), quoted(e.actual));
          },
          [](const Protobuf& e) { return fmt::format("Protobuf({})", quoted(e.text)); },
          [](const Codec& e) { return fmt::format("Codec({})", quoted(e.text)); },
          [](const Arrow& e) { return fmt::format("Arrow({})", quoted(e.text)); },
      },
      v);
}

std::string FlatFilesFailure::display() const {
  return std::visit(overloaded{
                        [](const AuthRejected& e) {
                          // The reason code is shown as a bare number; no name is looked up for
                          // it.
                          return fmt::format("market-data auth rejected (RemoveReason ord={})",
                                             e.reason_code);
                        },
                        [](const RequestRejected& e) {
                          return fmt::format("FLAT_FILE request rejected: {}", e.server_message);
                        },
                        [](const StreamTruncated& e) {
                          return fmt::format("stream truncated after {} bytes", e.bytes_received);
                        },
                    },
                    v);
}

// Used inside FlatFilesUnavailable(...) by Error::debug(). Only the server's message is quoted,
// since the other two alternatives hold numbers.
std::string FlatFilesFailure::debug() const {
  return std::visit(overloaded{
                        [](const AuthRejected& e) {
                          return fmt::format("AuthRejected {{ reason_code: {} }}", e.reason_code);
                        },
                        [](const RequestRejected& e) {
                          return fmt::format("RequestRejected {{ server_message: {} }}",
                                             quoted(e.server_message));
                        },
                        [](const StreamTruncated& e) {
                          return fmt::format("StreamTruncated {{ bytes_received: {} }}",
                                             e.bytes_received);
                        },
                    },
                    v);
}

// The kind keeps field and detail apart for callers that inspect them, while the message joins
// them in the form the kind's display() gives. The full display therefore shows the pair twice:
// field "mode" and detail "bad" give "configuration error (mode: bad): mode: bad".
Error Error::invalid_value(std::string_view field, std::string_view detail) {
  return Config{
      ConfigErrorKind{ConfigErrorKind::InvalidValue{std::string(field), std::string(detail)}},
      fmt::format("{}: {}", field, detail), nullptr};
}

// Only records the numbers; the range check is the caller's. The null source prints as None in
// debug text.
Error Error::out_of_range(std::string_view field, std::int64_t value, std::int64_t min,
                          std::int64_t max) {
  return Config{ConfigErrorKind{ConfigErrorKind::OutOfRange{std::string(field), value, min, max}},
                fmt::format("{}: value {} outside range [{}, {}]", field, value, min, max),
                nullptr};
}

// The two texts go to different places: text becomes the kind's and message the error's own. The
// errno and cause go into the source, which Error::display() never reads, so whatever a user must
// see has to be in text or message.
Error Error::config_io(std::string text, std::string message, int errno_code, std::string cause) {
  return Config{ConfigErrorKind{ConfigErrorKind::Io{std::move(text)}}, std::move(message),
                std::make_shared<IoSource>(errno_code, std::move(cause))};
}

// The kind stores just the field name, because its display() adds the "missing required field"
// prefix; storing the full sentence there would print the prefix twice within the parentheses.
Error Error::missing_field(std::string_view field) {
  return Config{ConfigErrorKind{ConfigErrorKind::MissingField{std::string(field)}},
                fmt::format("missing required field: {}", field), nullptr};
}

// The text is stored bare and the "internal: " prefix is added when the kind is displayed, giving
// "configuration error (internal: x): x" for the text "x".
Error Error::internal(std::string_view text) {
  return Config{ConfigErrorKind{ConfigErrorKind::Internal{std::string(text)}}, std::string(text),
                nullptr};
}

// A Decode error without an underlying source. For the text "x" it displays as "decode failed
// (codec: x): x".
Error Error::codec(std::string_view text) {
  return Decode{DecodeErrorKind{DecodeErrorKind::Codec{std::string(text)}},
                std::string(text), nullptr};
}

// Takes real errno values only, since the text comes from strerror. The negative kIo codes have no
// system text and are built directly as Error::Io with their own wording. Taking the code as a
// parameter fixes it before the formatting calls here could change errno.
Error Error::io(int errno_code) {
  return Io{errno_code, fmt::format("{} (os error {})", std::strerror(errno_code), errno_code)};
}

// Leaves out details that only debug() carries: a Grpc error's retry delay and HTTP status, and
// the source of a Decode or Config error.
std::string Error::display() const {
  return std::visit(
      overloaded{
          [](const Transport& e) {
            // The velqor:: qualifier is required: inside this class the member display() hides the
            // free functions of the same name, so an unqualified call would not compile.
            return fmt::format("transport error ({}): {}", velqor::display(e.kind), e.message);
          },
          [](const Grpc& e) {
            return fmt::format("gRPC status {}: {}", grpc_code_name(e.code), e.message);
          },
          [](const Decompress& e) {
            return fmt::format("decompression failed ({}): {}", e.kind.display(), e.message);
          },
          [](const Decode& e) {
            return fmt::format("decode failed ({}): {}", e.kind.display(), e.message);
          },
          [](const Auth& e) {
            return fmt::format("Authentication error ({}): {}", velqor::display(e.kind), e.message);
          },
          [](const Stream& e) {
            return fmt::format("stream error ({}): {}", velqor::display(e.kind), e.message);
          },
          [](const Config& e) {
            return fmt::format("configuration error ({}): {}", e.kind.display(), e.message);
          },
          [](const Http& e) { return fmt::format("HTTP error: {}", e.text); },
          [](const Io& e) { return fmt::format("IO error: {}", e.text); },
          [](const Tls& e) { return fmt::format("TLS error: {}", e.text); },
          [](const Timeout& e) {
            return fmt::format("Request deadline exceeded after {} ms", e.duration_ms);
          },
          [](const FlatFilesUnavailable& e) {
            return fmt::format("FLATFILES unavailable: {}", e.failure.display());
          },
          [](const PartialReconnect& e) {
            // Gives only the number of lost subscriptions; debug() lists them.
            return fmt::format("partial reconnect: {} subscription(s) failed to restore",
                               e.failed.size());
          },
          [](const PartialShardFetch& e) {
            std::string list;
            // Caps the list at 16 bands so that a large failed pull still gives a readable
            // message. The cap affects the list alone, as the count in the final text is always
            // the full one.
            const std::size_t shown = std::min<std::size_t>(e.failed.size(), 16);
            for (std::size_t i = 0; i < shown; ++i) {
              if (i > 0) list += ", ";
              const FailedBand& b = e.failed[i];
              list += fmt::format("{}..{}", b.start, b.end);
              // The right is added only for a band that overrides it, as in "100..200 (call)";
              // otherwise the range stands alone.
              if (b.right) list += fmt::format(" ({})", *b.right);
            }
            // With 20 failed bands, 16 are listed and ", and 4 more" follows; with exactly 16
            // nothing is added. This 16 must stay equal to the cap above or the remainder will be
            // wrong.
            if (e.failed.size() > 16) list += fmt::format(", and {} more", e.failed.size() - 16);
            return fmt::format("partial shard fetch: {} band window(s) failed; re-pull: {}",
                               e.failed.size(), list);
          },
          [](const HandlerReentrancy&) {
            // The explicit std::string is needed because std::visit requires the same return type
            // from every lambda, and the others return std::string.
            return std::string(
                "request issued inside a streaming delivery handler while the client's request "
                "pool is fully committed by the active pull; waiting would deadlock the stream. "
                "Spawn the request onto its own task, use a second client, or set "
                "shard_concurrency below the pool size");
          },
      },
      v_);
}

// An Io error's code and an Http error's connect and timeout flags are not printed here or in
// display(); code that depends on them must read the variant through get().
std::string Error::debug() const {
  // Shared by the two alternatives that can carry a source, which is why only their lambdas
  // capture. A null pointer reads None, so builders may pass nullptr freely.
  auto source = [](const std::shared_ptr<const ErrorSource>& s) {
    return s ? fmt::format("Some({})", s->debug()) : std::string("None");
  };
  return std::visit(
      overloaded{
          [](const Transport& e) {
            return fmt::format("Transport {{ kind: {}, message: {} }}", debug_name(e.kind),
                               quoted(e.message));
          },
          [](const Grpc& e) {
            // The status is printed by name rather than number, under the label "kind". An error
            // with neither optional set ends in "retry_after: None, http_status_code: None }".
            return fmt::format(
                "Grpc {{ kind: {}, message: {}, retry_after: {}, http_status_code: {} }}",
                grpc_code_name(e.code), quoted(e.message), opt_debug_ns(e.retry_after),
                opt_debug(e.http_status_code));
          },
          [](const Decompress& e) {
            return fmt::format("Decompress {{ kind: {}, message: {} }}", e.kind.debug(),
                               quoted(e.message));
          },
          [&](const Decode& e) {
            return fmt::format("Decode {{ kind: {}, message: {}, source: {} }}", e.kind.debug(),
                               quoted(e.message), source(e.source));
          },
          [](const Auth& e) {
            return fmt::format("Auth {{ kind: {}, message: {} }}", velqor::display(e.kind),
                               quoted(e.message));
          },
          [](const Stream& e) {
            return fmt::format("Stream {{ kind: {}, message: {} }}", velqor::display(e.kind),
                               quoted(e.message));
          },
          [&](const Config& e) {
            return fmt::format("Config {{ kind: {}, message: {}, source: {} }}", e.kind.debug(),
                               quoted(e.message), source(e.source));
          },
          [](const Http& e) { return fmt::format("Http({})", quoted(e.text)); },
          [](const Io& e) { return fmt::format("Io({})", quoted(e.text)); },
          [](const Tls& e) { return fmt::format("Tls({})", quoted(e.text)); },
          [](const Timeout& e) {
            return fmt::format("Timeout {{ duration_ms: {} }}", e.duration_ms);
          },
          [](const FlatFilesUnavailable& e) {
            return fmt::format("FlatFilesUnavailable({})", e.failure.debug());
          },
          [](const PartialReconnect& e) {
            // The entries are joined without quoting because each is already debug text; quoting
            // again would escape it twice.
            std::string list;
            for (std::size_t i = 0; i < e.failed.size(); ++i) {
              if (i > 0) list += ", ";
              list += e.failed[i];
            }
            return fmt::format("PartialReconnect {{ failed: [{}] }}", list);
          },
          [](const PartialShardFetch& e) {
            // Lists every failed band, with no cap as in display(), so the text grows with the
            // number of failures. An empty list prints as [].
            std::string list;
            for (std::size_t i = 0; i < e.failed.size(); ++i) {
              const FailedBand& b = e.failed[i];
              if (i > 0) list += ", ";
              list += fmt::format("ShardBand {{ start: {}, end: {}, right: {} }}", quoted(b.start),
                                  quoted(b.end),
                                  b.right ? fmt::format("Some({})", quoted(*b.right)) : "None");
            }
            return fmt::format("PartialShardFetch {{ failed: [{}] }}", list);
          },
          [](const HandlerReentrancy&) { return std::string("HandlerReentrancy"); },
      },
      v_);
}

}  // namespace velqor
