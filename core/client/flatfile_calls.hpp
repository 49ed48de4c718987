// The flat-file operations for the Python binding: each starts one pull on the process runtime
// and returns its CallHandle (the blocking driver waits on it with its signal checks, the async
// bridge registers a completion callback; cancel() from any thread stops the pull and removes
// its temporary files). asio-free, like dravoq_calls.hpp.
#pragma once

#include <memory>
#include <string>

#include "core/async/call.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/decoded_row.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/progress.hpp"

namespace velqor::client {

// The rows of one day of a dataset (the FlatFilesNamespace methods). Logs in with the client's
// credentials and its flat-file settings. `progress`, when given, counts what the call received
// (core/util/progress.hpp).
async::CallHandle<Result<flatfiles::FlatFileRows>> flatfile_request_decoded(
    ClientPtr client, flatfiles::FlatFileSecType sec_type, flatfiles::FlatFileReqType req_type,
    std::string date, std::shared_ptr<ProgressCounts> progress = nullptr);

// One day of a dataset written for `path` in `format` (flatfile_to_path); the outcome is the
// finished file, which the caller publishes under the output path (its target) or drops. The
// caller checks the path first with flatfiles::check_output_path.
async::CallHandle<Result<flatfiles::StagedFile>> flatfile_request_to_path(
    ClientPtr client, flatfiles::FlatFileSecType sec_type, flatfiles::FlatFileReqType req_type,
    std::string date, std::string path, flatfiles::FlatFileFormat format,
    std::shared_ptr<ProgressCounts> progress = nullptr);

}  // namespace velqor::client
