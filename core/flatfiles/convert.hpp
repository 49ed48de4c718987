// A downloaded blob converted into an output file of one format. The output is written to a
// temporary file beside the destination and moved onto it only when the whole conversion has
// succeeded, so a failed or stopped conversion never leaves a partial file under the
// destination's name, and an older file there stays as it was.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/progress.hpp"

namespace velqor::flatfiles {

// The error of a conversion or decode that stopped because its caller went away.
Error stopped_error();

// Reads the blob at `source` (left as it is), writes `destination` in `format`. Blocking. A stop
// request is honoured between blocks and before the rename. The finished file has the mode a
// newly created file would have (0666 less the umask). The rows written are counted in
// `counts`, when given, block by block.
Status decode_file(const std::filesystem::path& source, FlatFileSecType sec_type,
                   const std::filesystem::path& destination, FlatFileFormat format,
                   std::stop_token stop = {}, ProgressCounts* counts = nullptr);

// The same, the finished file left under its temporary name beside `destination` (its data on
// the disk), for the caller to publish or give up.
Result<StagedFile> stage_decoded_file(const std::filesystem::path& source,
                                      FlatFileSecType sec_type,
                                      const std::filesystem::path& destination,
                                      FlatFileFormat format, std::stop_token stop = {},
                                      ProgressCounts* counts = nullptr);

}  // namespace velqor::flatfiles
