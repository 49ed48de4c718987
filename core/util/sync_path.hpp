// Flushing a file or a directory to the disk by its path. fsync works on any descriptor of the
// inode, so a closed file is opened again for it, and a directory, whose entries a rename, a link
// or a mkdir just changed, is opened to make that change last through a power loss. Kept once,
// for the flat files and the feed's recording.
#pragma once

#include <filesystem>

namespace velqor {

// What a sync of a descriptor makes last: the file's data and all of its metadata (fsync), or its
// data and what reading it back needs, its size (fdatasync: no write for its times alone).
enum class Synced : bool { Everything, Data };

// fsync (or fdatasync) of `fd`, again when a signal cut it short (EINTR, which a network or FUSE
// file system gives for a signal during the flush): 0, or the errno.
int sync_descriptor(int fd, Synced what = Synced::Everything);

// fsync of the file or directory `path` (the current directory when empty), opened with `flags`
// (O_RDONLY, with O_DIRECTORY for a directory) and close-on-exec: 0, or the errno of the open or
// of the sync. EINVAL: the file system cannot sync it.
int sync_path(const std::filesystem::path& path, int flags);

}  // namespace velqor
