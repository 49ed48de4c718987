// A downloaded blob converted into an output file of one format. The output is written as the
// write rule says (core/util/write_target.hpp): for a regular file or none, to a temporary file
// beside it, moved onto it only when the whole conversion has succeeded, so a failed or stopped
// conversion never leaves a partial file under the destination's name, and an older file there
// stays as it was; a device or a named pipe is written in place as the rows come.
#pragma once

#include <filesystem>
#include <stop_token>

#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/util/progress.hpp"
#include "core/util/write_target.hpp"

namespace velqor::flatfiles {

// The error of a conversion or decode that stopped because its caller went away.
Error stopped_error();

// Where a conversion writes: the caller's path, how the write rule writes it, and for a target
// written in place its descriptor, opened before the download so that a refusal (a named pipe
// without a reader) comes first.
struct ConversionOutput {
  std::filesystem::path target;
  WriteTarget where;
  OwnedFd in_place;
};

// The output `destination` as the write rule gives it, its missing folders made.
Result<ConversionOutput> conversion_output(const std::filesystem::path& destination);

// Reads the blob at `source` (left as it is), writes `destination` in `format`. Blocking. A stop
// request is honoured between blocks and before the rename. The finished file has the mode of
// the file it replaces, or the one a newly created file would have (0666 less the umask). The
// rows written are counted in `counts`, when given, block by block.
Status decode_file(const std::filesystem::path& source, FlatFileSecType sec_type,
                   const std::filesystem::path& destination, FlatFileFormat format,
                   std::stop_token stop = {}, ProgressCounts* counts = nullptr);

// The same into `output`, the finished file left under its temporary name beside its place (its
// data on the disk), for the caller to publish or give up; a target written in place has had
// every byte when this returns.
Result<StagedFile> stage_decoded_file(const std::filesystem::path& source,
                                      FlatFileSecType sec_type, ConversionOutput& output,
                                      FlatFileFormat format, std::stop_token stop = {},
                                      ProgressCounts* counts = nullptr);

}  // namespace velqor::flatfiles
