/*
 * Makes the decisions of a pull in functions that keep no state. Before sending, the dataset and
 * date are checked and the request text is built; while the file arrives, each frame is classified
 * as a chunk, a skip, the end or an error. Two predicates then judge failures: one decides whether
 * an attempt is repeated, the other whether a failed login rules out the remaining servers. Both
 * look up a disconnect reason in the same table, but read different columns of it.
 */
#include "core/flatfiles/request.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/flatfiles/log_target.hpp"
#include "core/kovra/types/disconnect_reason.hpp"
#include "core/observability/log.hpp"
#include "core/util/civil_date.hpp"
#include "core/util/overloaded.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {

Status validate_dataset(FlatFileSecType sec_type, FlatFileReqType req_type) {
  if (is_served(sec_type, req_type)) return {};
  return std::unexpected(Error::invalid_value(
      "flatfiles.dataset", fmt::format("flat-file service does not serve {} {}",
                                       sec_type_row(sec_type).text, req_type_row(req_type).text)));
}

Status validate_date(std::string_view date) {
  // Once false the flag stays false, so the value is built from at most eight digits; 99999999
  // fits an int32, and nothing overflows however long the text is.
  bool digits = date.size() == 8;
  std::int32_t value = 0;
  for (const char c : date) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits) {
    return std::unexpected(Error::invalid_value(
        "flatfiles.date", fmt::format("date {} must be YYYYMMDD digits", text::quoted(date))));
  }
  // Eight digits can still name no day, as 20230230 does, hence a message of its own.
  if (!is_valid_yyyymmdd(value)) {
    return std::unexpected(Error::invalid_value(
        "flatfiles.date",
        fmt::format("date {} is not a valid Gregorian date", text::quoted(date))));
  }
  return {};
}

Status validate_request(FlatFileSecType sec_type, FlatFileReqType req_type,
                        std::string_view date) {
  if (Status s = validate_dataset(sec_type, req_type); !s) return s;
  return validate_date(date);
}

bool is_valid_yyyymmdd(std::int32_t value) { return civil::is_valid_yyyymmdd(value); }

std::string request_text(std::int64_t request_id, FlatFileSecType sec_type,
                         FlatFileReqType req_type, std::string_view date) {
  // The date goes in as given; validate_date is what holds it to eight digits.
  return fmt::format("MSG_CODE={}&id={}&start_date={}&REQ={}&SEC={}&rth=true&ivl=0",
                     code::kFlatFile, request_id, date, req_code(req_type),
                     sec_type_row(sec_type).name);
}

std::uint16_t disconnect_reason_code(std::span<const std::uint8_t> payload) {
  // A payload too short to index gets 65535; bytes 1 and 4 would give 260.
  if (payload.size() < 2) return 0xFFFF;
  return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
}

Result<FlatFileResponse> classify_flatfile_response(const FlatFileFrame& frame,
                                                    std::int64_t expected_id,
                                                    std::uint64_t bytes_received) {
  switch (frame.code) {
    case code::kFlatFile:
    case code::kFlatFileEnd:
      // Only chunks and the end are matched by id; the other codes are handled whatever id they
      // carry. The cast lets a negative expected id match its unsigned form in the frame.
      if (frame.request_id != static_cast<std::uint64_t>(expected_id)) {
        return std::unexpected(Error::internal(fmt::format(
            "flatfiles: unexpected response id={} (expected {}) msg={}",
            static_cast<std::int64_t>(frame.request_id), expected_id, frame.code)));
      }
      return frame.code == code::kFlatFile ? FlatFileResponse::Chunk : FlatFileResponse::End;
    case code::kKeepAlive:
      return FlatFileResponse::Skip;
    case code::kRejected:
      // Lossy decoding keeps the message valid UTF-8 whatever bytes the payload holds.
      return std::unexpected(Error::FlatFilesUnavailable{FlatFilesFailure{
          FlatFilesFailure::RequestRejected{text::utf8_lossy(std::string_view(
              reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()))}}});
    case code::kDisconnected: {
      const std::uint16_t reason = disconnect_reason_code(frame.payload);
      VELQOR_LOG(obs::Level::Debug, kLogTarget, "FLAT_FILE stream ended with DISCONNECTED",
                 {"request_id", expected_id}, {"reason_code", reason},
                 {"bytes_received", bytes_received});
      // The reason code travels inside the error because both predicates below look it up.
      return std::unexpected(
          Error::FlatFilesUnavailable{FlatFilesFailure{FlatFilesFailure::AuthRejected{reason}}});
    }
    default:
      return std::unexpected(Error::internal(
          fmt::format("flatfiles: unexpected msg={} during FLAT_FILE stream", frame.code)));
  }
}

// An error that is neither FlatFilesUnavailable nor Io falls through to false, so an unexpected
// frame code or a wrong id is not retried.
bool is_transient(const Error& error) {
  if (const auto* f = error.get<Error::FlatFilesUnavailable>()) {
    return std::visit(overloaded{
                          [](const FlatFilesFailure::AuthRejected& a) {
                            return kovra::reason_row(a.reason_code).flatfile_retry;
                          },
                          [](const FlatFilesFailure::RequestRejected&) { return false; },
                          [](const FlatFilesFailure::StreamTruncated&) { return true; },
                      },
                      f->failure.v);
  }
  if (const auto* io = error.get<Error::Io>()) {
    // Permission denied, a read-only file system and a full disk do not pass by themselves.
    switch (io->code) {
      case EACCES:
      case EPERM:
      case EROFS:
      case ENOSPC:
        return false;
      default:
        return true;
    }
  }
  return false;
}

// An Io error falls through to false here even where is_transient accepts it: a connection that
// failed on one server does not settle what the next will do.
bool is_fatal_login_error(const Error& error) {
  if (error.is<Error::Auth>()) return true;
  if (const auto* f = error.get<Error::FlatFilesUnavailable>()) {
    return std::visit(overloaded{
                          [](const FlatFilesFailure::AuthRejected& a) {
                            return kovra::reason_row(a.reason_code).ends_server_walk;
                          },
                          [](const FlatFilesFailure::RequestRejected&) { return true; },
                          [](const FlatFilesFailure::StreamTruncated&) { return false; },
                      },
                      f->failure.v);
  }
  return false;
}

}  // namespace velqor::flatfiles
