// The two operations behind the Python flat-file surface, each one body that the blocking driver
// and the async bridge both run: a day's blob downloaded to a temporary file, then, on the
// blocking pool, decoded into rows or converted into an output file. The blob is removed on every
// way out, cancellation included. Includes asio: only for .cpp files (the binding reaches them
// through core/client/flatfile_calls.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "core/auth/credentials.hpp"
#include "core/config/config.hpp"
#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/decoded_row.hpp"
#include "core/flatfiles/download.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/flatfiles/temp_file.hpp"

namespace velqor::flatfiles {

// The rows of one day: the dataset and the date are checked before any name is composed; the
// blob lies in the system's temporary directory. `progress`, when given, counts the blob's bytes
// as they arrive and then the rows decoded.
asio::awaitable<Result<FlatFileRows>> flatfile_request_decoded(
    std::shared_ptr<const auth::Credentials> credentials, config::Config config,
    FlatFileSecType sec_type, FlatFileReqType req_type, std::string date, DownloadHooks hooks = {},
    std::shared_ptr<ProgressCounts> progress = nullptr);

// One day written in `format` for `path`; completes with the finished file not yet under its
// name, its target the output path (the format's extension added when the name has none): the
// caller publishes it, or drops it to leave nothing. The blob lies beside the output. A failed
// or cancelled call leaves no new file and an older output as it was. `progress`: the blob's
// bytes, then the rows written.
asio::awaitable<Result<StagedFile>> flatfile_request_to_path(
    std::shared_ptr<const auth::Credentials> credentials, config::Config config,
    FlatFileSecType sec_type, FlatFileReqType req_type, std::string date,
    std::filesystem::path path, FlatFileFormat format, DownloadHooks hooks = {},
    std::shared_ptr<ProgressCounts> progress = nullptr);

}  // namespace velqor::flatfiles
