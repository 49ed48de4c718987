// How a write that publishes whole meets what its target names, decided here once for every such
// write (the library's Parquet files, the flat files, the command's `-o`): DESIGN.md, "Whole
// writes". A regular file, or nothing, is replaced by a finished temporary file renamed over it;
// a symbolic link to a regular file is followed, so that the file it names is replaced and the
// link stays a link; the replaced file's permissions and owner are kept. Nothing else that exists
// is ever renamed over: a character device or a named pipe is written in place, through a
// descriptor opened on it, and an entry of one of this process's descriptors (`/dev/stdout`,
// `/dev/fd/N`, `/proc/self/fd/N`) through a copy of that descriptor; the rest is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace velqor {

// A descriptor closed with its holder.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// A file's identity: its device and inode and, where the file system keeps it, its birth time
// (nanoseconds since the epoch; -1 where unknown): an inode number freed by a removal is soon
// given to the next file made, which its birth tells apart.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t birth = -1;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file at `path` (its link's own where `follow` is false), and its type and
// permission bits in `mode`; none where it cannot be looked at (errno says why).
std::optional<FileId> file_id(const std::filesystem::path& path, bool follow, mode_t* mode);

struct WriteTarget {
  enum class Way : bool {
    // A finished temporary file beside `path` takes its name in one rename.
    Publish,
    // The bytes go to the target as they are written, with no temporary file and no rename.
    InPlace,
  };
  Way way = Way::Publish;
  // Publish: the name the finished file takes (a link's target, followed to its end; the path as
  // given otherwise), in a folder that exists. InPlace: the path as given.
  std::filesystem::path path;
  // Publish: the permissions the finished file has: those of the file it replaces, or 0666 less
  // the process's file-mode creation mask for a new one.
  mode_t mode = 0;
  // Publish: the owner of the file it replaces (kept where the system lets the process give it).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Publish: the regular file the rule found at `path`, the one the finished file replaces; none
  // where nothing was there.
  std::optional<FileId> found;
};

// Why a path cannot be written. The text names the caller's path, never a temporary one.
struct WriteTargetError {
  // The errno of the failure; 0 where the path names what is never written (a folder, a block
  // device, a socket): the caller's argument is at fault.
  int code = 0;
  std::string text;
};

template <class T>
using WriteTargetResult = std::expected<T, WriteTargetError>;

// What to do where a new file's folder is missing: report it, or make it with its missing
// ancestors (the library's writers have always made them).
enum class MissingFolder : bool { Refuse, Make };

// How `path` is written (nothing is opened: a named pipe's reader is not woken). A dangling
// link, a loop of links and a missing folder (under MissingFolder::Refuse) are refused, as is
// what is never written.
WriteTargetResult<WriteTarget> resolve_write_target(const std::filesystem::path& path,
                                                    MissingFolder missing);

// For a target written in place: a descriptor open for writing on it, blocking and close-on-exec.
// A named pipe without a reader is refused at once (ENXIO), never waited on; a target that is no
// longer a device or a pipe when opened is refused.
WriteTargetResult<OwnedFd> open_in_place(const std::filesystem::path& path);

// Gives the finished file `fd` the permissions of `target` and, where it replaces a file of
// another owner, that owner where the process may (failing that, the file stays the process's):
// 0, or the errno of the change of permissions.
int apply_target_attributes(int fd, const WriteTarget& target);

// Publishes the finished file `from` (beside `target.path`, on its disk) under `target.path`,
// replacing only what the rule found there: where nothing was, a rename that never replaces a
// name (or, where the file system has none, a link, which never does either); where a regular
// file was, that same file (device and inode), checked just before the rename. Anything else that
// took the name meanwhile (a named pipe, a link, another file) is left as it is and the publish
// refused (EEXIST); `from` is then still there. Failures name `named`, the caller's path.
WriteTargetResult<void> publish_over(const std::filesystem::path& from, const WriteTarget& target,
                                     const std::filesystem::path& named);

// 0666 without the bits of the process's file-mode creation mask: the mode a file made by open()
// would have had.
mode_t default_file_mode();

}  // namespace velqor
