// The temporary files of a pull: names with 128 random bits, created exclusively (a name that
// exists already is never truncated or followed: another name is drawn), readable by the owner
// only, and removed by a guard on every way out unless the guard was disarmed after the rename
// that made the file final.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error/error.hpp"
#include "core/util/write_target.hpp"

namespace velqor::flatfiles {

// 32 lower-case hexadecimal digits of 16 bytes from the operating system's random source; an Io
// error saying so where the system gives none (getrandom refused and no /dev/urandom).
Result<std::string> random_name();

// Removes the file at `path`, ignoring every failure.
void remove_temp_file(const std::filesystem::path& path) noexcept;

// Removes its file when destroyed while armed.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  TempFileGuard(TempFileGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  TempFileGuard& operator=(TempFileGuard&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::move(other.path_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ~TempFileGuard() { reset(); }

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  // Removes the file now when armed, and disarms.
  void reset() noexcept {
    if (armed_) remove_temp_file(path_);
    armed_ = false;
  }

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

// A file created by create_exclusive: its descriptor (open for reading and writing, as an unnamed
// file is, so that its writer can read back what it wrote) and the guard of its name. Closing the
// descriptor is the holder's matter.
struct ExclusiveFile {
  int fd = -1;
  TempFileGuard guard;
};

// Creates the file `name_for(random_name())` with O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600; a
// name that exists already is given up for a fresh draw (a few times, then its error stands).
Result<ExclusiveFile> create_exclusive(
    const std::function<std::filesystem::path(std::string_view random)>& name_for);

// A file in the directory `dir` that has no name (O_TMPFILE), open for reading and writing and
// owner-only: nothing of it outlives its descriptor, whatever ends the process. Nothing (and no
// error) where the file system cannot make one; the caller makes a named file instead.
Result<std::optional<int>> create_unnamed(const std::filesystem::path& dir);

// Gives the unnamed file `fd` the name `name_for(random_name())`, drawn as create_exclusive draws
// (a name that exists is never replaced), and the guard of that name.
Result<TempFileGuard> name_unnamed(
    int fd, const std::function<std::filesystem::path(std::string_view random)>& name_for);

// The path's text followed by `suffix`.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Publishes the finished (closed) file `from` under the name `to`, replacing a regular file there
// in the same step: the file's data reach the disk before the rename and the directory entry after
// it, so a crash leaves either the old file or the whole new one under `to`, never a short one.
// Fails only before the rename: once renamed the file stays published, and a directory that
// cannot be synced is logged (WARN) instead. The same as sync_file then publish_synced of the
// regular file at `to` now, or of none.
Status publish_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The first step of publish_file: the data of the file at `path` (or of the open file `fd`)
// reach the disk.
Status sync_file(const std::filesystem::path& path);
Status sync_file(int fd);
// The rest: the file `from`, its data synced, takes the name `where.path` by the write rule's
// publish (publish_over: it replaces only what the rule found there), and the directory entry
// reaches the disk (a directory that cannot be synced is logged). A failure is an I/O error
// whose text names `named`, the caller's path.
Status publish_synced(const std::filesystem::path& from, const WriteTarget& where,
                      const std::filesystem::path& named);

// A publish onto whatever regular file is at `to` now, or onto none: the rule's target for a
// file that was found there (or not) when the write began.
WriteTarget found_now(const std::filesystem::path& to);

// A finished file under its temporary name, its data on the disk, waiting to take its target's
// name: the last step of a write kept apart from the rest, so that the caller can decide, once
// the file is whole, whether it is published at all. Removed unless published. A target written
// in place (a device, a named pipe: core/util/write_target.hpp) has had its bytes already, and
// there is nothing left to publish or to remove.
class StagedFile {
 public:
  StagedFile() = default;
  // `where`: how the file takes its name, as the write rule found the target when the write
  // began (the place is the file a link names, where that is not `target`).
  StagedFile(TempFileGuard temp, std::filesystem::path target, WriteTarget where)
      : temp_(std::move(temp)), target_(std::move(target)), where_(std::move(where)) {}
  // Onto what is at `target` now.
  StagedFile(TempFileGuard temp, std::filesystem::path target)
      : StagedFile(std::move(temp), target, found_now(target)) {}
  static StagedFile written_in_place(std::filesystem::path target) {
    WriteTarget where;
    where.way = WriteTarget::Way::InPlace;
    StagedFile out({}, std::move(target), std::move(where));
    out.in_place_ = true;
    return out;
  }

  // The caller's path.
  const std::filesystem::path& target() const { return target_; }
  // Takes its place's name (publish_synced); a failure leaves nothing of it.
  Status publish();
  // Removes the file unless it was published.
  void give_up() noexcept { temp_.reset(); }

 private:
  TempFileGuard temp_;
  std::filesystem::path target_;
  WriteTarget where_;
  bool in_place_ = false;
};

// Moves the finished file `from` onto `to` by one rename, with no syncs: for a file that is a
// step of a pull (the downloaded blob, read at once and removed), not what the pull leaves.
Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the parent directory of `path` and its missing ancestors (nothing for a bare name).
Status create_parent_directories(const std::filesystem::path& path);

// An I/O failure of a write to the caller's `target` told by its name ("cannot write "x": ..."),
// whatever temporary file it met it on; a stop (ECANCELED) and any other error as they are.
Error naming_target(const std::filesystem::path& target, Error e);

// The write rule's refusal (core/util/write_target.hpp) as the core's error: an I/O error of its
// text, EINVAL where the path names what is never written.
Error target_error(const WriteTargetError& e);

}  // namespace velqor::flatfiles
