// Where a flat-file pull writes: the output path of a conversion (the format's extension added
// when the name has none), the check that a path names a file at all, and the names of the
// downloaded blob.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/format_table.hpp"

namespace velqor::flatfiles {

// The caller's path with the format's extension appended to its last component when that has
// none ("out" -> "out.csv", "out/" -> "out.csv", ".hidden" -> ".hidden.csv"); a name with an
// extension is kept ("out.txt" stays, the content is still of `format`). Trailing separators
// are dropped. A path without a last component is returned unchanged (check_output_path refuses
// it).
std::filesystem::path flatfile_output_path(const std::filesystem::path& path,
                                           FlatFileFormat format);

// Where a conversion into `path` writes: flatfile_output_path's, except that a target written in
// place (a device, a named pipe, `/dev/stdout`: core/util/write_target.hpp) is written as named,
// with no extension added, and what is there and refused (a block device, a socket, a dangling
// link, a loop of links) keeps its name too, so that the refusal names it.
std::filesystem::path flatfile_target_path(const std::filesystem::path& path,
                                           FlatFileFormat format);

// Refuses a path that names no file: no last component (empty, a root, ".", ending in ".."), or
// an existing directory once the extension rule applied. The error is the message for the
// caller: "path must name a file, got "out/..""; the Python layer raises it as an invalid
// parameter.
std::expected<void, std::string> check_output_path(const std::filesystem::path& path,
                                                   FlatFileFormat format);

// The blob of a conversion, beside its output: the output's last extension replaced by the
// format's extension, a dot, `random` and ".raw" ("out.csv" -> "out.csv.RANDOM.raw").
std::filesystem::path conversion_blob_path(const std::filesystem::path& output,
                                           FlatFileFormat format, std::string_view random);

// The blob of a row request, in the system's temporary directory:
// "velqor-flatfiles-OPTION-1-20240102-RANDOM.raw".
std::filesystem::path rows_blob_path(FlatFileSecType sec_type, FlatFileReqType req_type,
                                     std::string_view date, std::string_view random);

}  // namespace velqor::flatfiles
