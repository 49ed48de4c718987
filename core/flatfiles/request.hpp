// The rules of a pull that do no I/O: the dataset and date checks, the request text, what each
// answer frame means while the file streams in, and the two classifications of failures the
// download applies (retry the attempt; stop trying further servers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/framing.hpp"

namespace velqor::flatfiles {

// "flatfiles.dataset: flat-file service does not serve index eod" for an unserved pair.
Status validate_dataset(FlatFileSecType sec_type, FlatFileReqType req_type);
// "flatfiles.date: date "2024-01-02" must be YYYYMMDD digits", or "... is not a valid Gregorian
// date" for eight digits that name no day of 1900 to 2100.
Status validate_date(std::string_view date);
// The dataset first, then the date: the order decides which error a caller sees.
Status validate_request(FlatFileSecType sec_type, FlatFileReqType req_type, std::string_view date);

// A YYYYMMDD value naming a day of 1900 to 2100.
bool is_valid_yyyymmdd(std::int32_t value);

// "MSG_CODE=217&id=7&start_date=20240102&REQ=1&SEC=OPTION&rth=true&ivl=0".
std::string request_text(std::int64_t request_id, FlatFileSecType sec_type,
                         FlatFileReqType req_type, std::string_view date);

// What an accepted answer frame means for the file.
enum class FlatFileResponse : std::uint8_t { Chunk, Skip, End };

// By the frame's code: 217/218 of the expected id are a chunk and the end, 100 is skipped, 101 a
// rejection, 102 a disconnect (logged at debug with `bytes_received`); anything else, or a chunk
// of another id, is an Internal error.
Result<FlatFileResponse> classify_flatfile_response(const FlatFileFrame& frame,
                                                    std::int64_t expected_id,
                                                    std::uint64_t bytes_received);

// Whether a failed attempt may be tried again after the backoff.
bool is_transient(const Error& error);
// Whether a failed login on one server ends the walk over the remaining servers.
bool is_fatal_login_error(const Error& error);

// The reason of a DISCONNECTED payload: its first two bytes big-endian, 65535 when shorter.
std::uint16_t disconnect_reason_code(std::span<const std::uint8_t> payload);

}  // namespace velqor::flatfiles
