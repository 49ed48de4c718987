// Files made without a name (O_TMPFILE) and named once they are whole, so that no one finds one
// half made under its name. What the platform's answers mean (a file system without unnamed
// files, a machine without /proc) and how such a file gets its name are kept here once, for the
// flat files, the Parquet writes and the feed's recording.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velqor {

// The entry of the open file `fd` in /proc/self/fd.
std::string fd_entry(int fd);

// Whether the open file `fd` can be opened again, for writing, through its entry in /proc/self/fd:
// false where /proc is not mounted, and then an unnamed file cannot be given a name.
bool reachable_by_entry(int fd);

// A file with no name in the directory `dir` (the current one when empty), opened with `access`
// (O_WRONLY or O_RDWR) and close-on-exec, its mode `mode` less the process's mask: the descriptor;
// -1 with errno 0 where the file system (or the kernel) has no unnamed files; -1 with errno set
// for any other failure.
int open_unnamed_file(const std::filesystem::path& dir, int access, mode_t mode);

// Gives the unnamed file `fd` the name `path`, never replacing a file there: 0, or the errno
// (EEXIST when the name is taken). Through the descriptor's entry in /proc/self/fd: linking by
// the descriptor itself (AT_EMPTY_PATH) needs a privilege.
int link_unnamed_file(int fd, const std::filesystem::path& path);

}  // namespace velqor
