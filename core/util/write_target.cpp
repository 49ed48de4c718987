#include "core/util/write_target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/util/text.hpp"

namespace velqor {
namespace {

// More links than the system itself follows on one path (its limit is 40).
constexpr int kMostHops = 40;

std::string quoted_path(const std::filesystem::path& p) { return text::quoted(p.native()); }

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

WriteTargetError cannot_write(const std::filesystem::path& path, int code, std::string_view why) {
  return {code, fmt::format("cannot write {}: {}", quoted_path(path), why)};
}

WriteTargetError os_failure(const std::filesystem::path& path, int err) {
  return cannot_write(path, err, os_error_text(err));
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `folder` (a canonical path) is this process's descriptor folder in /proc, or one of its
// threads' (/proc/thread-self/fd), which share the process's descriptors.
bool own_descriptor_folder(std::string_view folder) {
  const std::string own = fmt::format("/proc/{}/", ::getpid());
  if (!folder.starts_with(own)) return false;
  folder.remove_prefix(own.size());
  if (folder == "fd") return true;
  if (!folder.starts_with("task/") || !folder.ends_with("/fd")) return false;
  return all_digits(folder.substr(5, folder.size() - 8));
}

// The descriptor of this process that `path` names through its entry in /proc (/proc/self/fd/N,
// /dev/fd/N, /dev/stdout): the links on the way are followed one at a time, as the system follows
// them, until an entry of the process's descriptor folder is met. Nothing for any other path.
std::optional<int> own_descriptor(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hop = 0; hop <= kMostHops; ++hop) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(
        p.has_parent_path() ? p.parent_path() : std::filesystem::path("."), ec);
    if (ec) return std::nullopt;
    const std::string name = p.filename().native();
    if (own_descriptor_folder(folder.native()) && all_digits(name) && name.size() < 10) {
      int fd = 0;
      std::from_chars(name.data(), name.data() + name.size(), fd);
      return fd;
    }
    const std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = next.is_absolute() ? next : folder / next;
  }
  return std::nullopt;
}

// The mask, read without changing it (umask() cannot be read without a write, which would race
// with other threads creating files).
mode_t read_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 022;
}

// A new file at `path`: its folder is there, made when `missing` says so.
WriteTargetResult<WriteTarget> new_file(const std::filesystem::path& path,
                                        MissingFolder missing) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(cannot_write(
          path, ENOTDIR, fmt::format("{} is not a folder", quoted_path(folder))));
    }
  } else if (errno == ENOENT && missing == MissingFolder::Make) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(cannot_write(
          path, ec.value(),
          fmt::format("making its folder {} failed: {}", quoted_path(folder),
                      os_error_text(ec.value()))));
    }
  } else if (errno == ENOENT) {
    return std::unexpected(cannot_write(
        path, ENOENT, fmt::format("its folder {} does not exist", quoted_path(folder))));
  } else if (errno == ENOTDIR) {
    return std::unexpected(cannot_write(
        path, ENOTDIR, fmt::format("a part of {} is not a folder", quoted_path(folder))));
  } else {
    return std::unexpected(os_failure(path, errno));
  }
  return WriteTarget{WriteTarget::Way::Publish, path, default_file_mode(), std::nullopt,
                     std::nullopt};
}

// What is never written, whatever the process may do: the caller's argument is at fault.
WriteTargetError never_written(const std::filesystem::path& path, std::string_view what) {
  return cannot_write(path, 0,
                      fmt::format("it is {}, which is never written; name a file, a named pipe or "
                                  "a character device",
                                  what));
}

// The identity of the regular file `st` found at `place`: its birth where `place` still names it.
FileId found_file(const std::filesystem::path& place, const struct stat& st) {
  mode_t mode = 0;
  auto id = file_id(place, true, &mode);
  if (id && id->dev == st.st_dev && id->ino == st.st_ino) return *id;
  return FileId{st.st_dev, st.st_ino, -1};
}

// What a file of mode `mode` is, in a refusal's words.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "another file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// The refusal of a publish whose place another took while the file was written.
WriteTargetError taken_meanwhile(const std::filesystem::path& named, mode_t now) {
  return cannot_write(named, EEXIST,
                      fmt::format("{} took its place while it was written; it was left as it is "
                                  "and the file written was not published",
                                  kind_of(now)));
}

// The refusal for what is at `to` now (an error of its own where it cannot be looked at).
WriteTargetError what_is_there(const std::filesystem::path& to,
                               const std::filesystem::path& named) {
  struct stat now {};
  if (::lstat(to.c_str(), &now) != 0) return os_failure(named, errno);
  return taken_meanwhile(named, now.st_mode);
}

// Where the file system has no rename that keeps a name (EINVAL, ENOSYS), or no hard links.
bool not_supported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM;
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path, bool follow, mode_t* mode) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &stx) != 0) {
    return std::nullopt;
  }
  if (mode != nullptr) *mode = stx.stx_mode;
  FileId id{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, -1};
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id.birth = stx.stx_btime.tv_sec * std::int64_t{1'000'000'000} + stx.stx_btime.tv_nsec;
  }
  return id;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

mode_t default_file_mode() { return 0666 & ~read_umask(); }

WriteTargetResult<WriteTarget> resolve_write_target(const std::filesystem::path& path,
                                                    MissingFolder missing) {
  if (own_descriptor(path)) {
    return WriteTarget{WriteTarget::Way::InPlace, path, 0, std::nullopt, std::nullopt};
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno == ENOENT) return new_file(path, missing);
    if (errno == ENOTDIR) {
      return std::unexpected(cannot_write(path, ENOTDIR, "a part of its folder is not a folder"));
    }
    return std::unexpected(os_failure(path, errno));
  }
  struct stat st = link;
  std::filesystem::path place = path;
  if (S_ISLNK(link.st_mode)) {
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ELOOP) {
        return std::unexpected(cannot_write(path, ELOOP, "its symbolic links make a loop"));
      }
      if (err == ENOENT) {
        // Where a dangling link points was never named by the caller: no file is made there.
        std::error_code ec;
        const std::filesystem::path to = std::filesystem::read_symlink(path, ec);
        return std::unexpected(cannot_write(
            path, ENOENT,
            fmt::format("it is a symbolic link to {}, which does not exist",
                        quoted_path(ec ? std::filesystem::path("?") : to))));
      }
      return std::unexpected(os_failure(path, err));
    }
    if (S_ISREG(st.st_mode)) {
      // The file the links end at is replaced, under its own name; the links stay.
      char* real = ::realpath(path.c_str(), nullptr);
      struct stat there {};
      const bool found = real != nullptr && ::stat(real, &there) == 0 &&
                         there.st_dev == st.st_dev && there.st_ino == st.st_ino;
      if (real != nullptr) place = real;
      std::free(real);
      if (!found) {
        return std::unexpected(
            cannot_write(path, ENOENT, "the file its links name has no name of its own"));
      }
    }
  }
  if (S_ISREG(st.st_mode)) {
    const FileId found = found_file(place, st);
    return WriteTarget{WriteTarget::Way::Publish, std::move(place),
                       static_cast<mode_t>(st.st_mode & 0777),
                       std::pair<uid_t, gid_t>{st.st_uid, st.st_gid},
                       found};
  }
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    return WriteTarget{WriteTarget::Way::InPlace, path, 0, std::nullopt, std::nullopt};
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(never_written(path, "a folder"));
  if (S_ISBLK(st.st_mode)) return std::unexpected(never_written(path, "a block device"));
  if (S_ISSOCK(st.st_mode)) return std::unexpected(never_written(path, "a socket"));
  return std::unexpected(never_written(path, "neither a file nor a device"));
}

WriteTargetResult<OwnedFd> open_in_place(const std::filesystem::path& path) {
  if (const std::optional<int> fd = own_descriptor(path)) {
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags < 0) {
      return std::unexpected(
          cannot_write(path, EBADF, fmt::format("descriptor {} is not open", *fd)));
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
      return std::unexpected(cannot_write(
          path, EBADF, fmt::format("descriptor {} is not open for writing", *fd)));
    }
    OwnedFd copy(::fcntl(*fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(os_failure(path, errno));
    return copy;
  }
  // Not waiting for a named pipe's reader: a write with none would wait for good.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENXIO) {
      return std::unexpected(
          cannot_write(path, ENXIO, "the named pipe has no reader; start its reader first"));
    }
    return std::unexpected(os_failure(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(path, errno));
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return std::unexpected(cannot_write(path, EAGAIN, "it changed while it was opened"));
  }
  // The writes wait for a slow reader rather than failing.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_failure(path, errno));
  }
  return fd;
}

WriteTargetResult<void> publish_over(const std::filesystem::path& from, const WriteTarget& target,
                                     const std::filesystem::path& named) {
  const std::filesystem::path& to = target.path;
  if (target.found) {
    mode_t mode = 0;
    if (auto now = file_id(to, false, &mode)) {
      FileId found = *target.found;
      if (found.birth < 0) now->birth = -1;  // not known when the write began
      if (!S_ISREG(mode) || *now != found) return std::unexpected(taken_meanwhile(named, mode));
      // The file found when the write began, replaced. The kernel has no rename that replaces
      // only a given inode: another may take the name between this check and the rename
      // (DESIGN.md, "Whole writes").
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(os_failure(named, errno));
      }
      return {};
    }
    if (errno != ENOENT) return std::unexpected(os_failure(named, errno));
    // Removed while it was written: the name is free, as where nothing was.
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST) return std::unexpected(what_is_there(to, named));
  if (!not_supported(err)) return std::unexpected(os_failure(named, err));
  // No such rename here: a second name made by a link is made only where none is.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return {};
  }
  err = errno;
  if (err == EEXIST) return std::unexpected(what_is_there(to, named));
  if (!not_supported(err)) return std::unexpected(os_failure(named, err));
  // Neither (a file system without links): the name is looked at once more just before an
  // ordinary rename.
  struct stat now {};
  if (::lstat(to.c_str(), &now) == 0) return std::unexpected(taken_meanwhile(named, now.st_mode));
  if (errno != ENOENT) return std::unexpected(os_failure(named, errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_failure(named, errno));
  return {};
}

int apply_target_attributes(int fd, const WriteTarget& target) {
  if (target.owner) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        (st.st_uid != target.owner->first || st.st_gid != target.owner->second)) {
      // Only a privileged process may give a file away; the group alone where it is one of the
      // process's. Otherwise the file is the process's, as any file it makes.
      if (::fchown(fd, target.owner->first, target.owner->second) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), target.owner->second);
      }
    }
  }
  if (::fchmod(fd, target.mode) != 0) return errno;
  return 0;
}

}  // namespace velqor
