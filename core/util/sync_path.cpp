/*
 * Flushes an open descriptor, or opens a path just for the flush, and returns failures as errno
 * values.
 */
#include "core/util/sync_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velqor {

int sync_descriptor(int fd, Synced what) {
  int rc;
  do {
    rc = what == Synced::Data ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int sync_path(const std::filesystem::path& path, int flags) {
  // open() fails with ENOENT on an empty path, so "." stands in for it.
  const std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  const int fd = ::open(at.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  // The result is held in `err` before close, which may itself change errno.
  const int err = sync_descriptor(fd);
  ::close(fd);
  return err;
}

}  // namespace velqor
