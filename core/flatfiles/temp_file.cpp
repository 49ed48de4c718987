/*
 * Creates, names, syncs and publishes the temporary files a pull writes through. A writer starts
 * from create_exclusive, or from create_unnamed followed by name_unnamed, and fills the file. Its
 * data are then synced before publish_synced moves it to the target, and the directory is synced
 * last. A guard exists only for a name this code created itself, so a clash never leads to the
 * removal of another's file.
 */
#include "core/flatfiles/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/flatfiles/log_target.hpp"
#include "core/observability/log.hpp"
#include "core/util/sync_path.hpp"
#include "core/util/text.hpp"
#include "core/util/unnamed_file.hpp"

namespace velqor::flatfiles {
namespace {

// How often a clash draws again before its error is reported: with 128 random bits a second
// clash means something else is going on.
constexpr int kDraws = 8;

// Takes an errno value as the sync helpers return it, 0 meaning success.
Status status_of(int err) {
  if (err != 0) return std::unexpected(Error::io(err));
  return {};
}

}  // namespace

Result<std::string> random_name() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from got
  // until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The kernel's call is missing (a very old kernel) or refused (a sandbox's profile):
      // /dev/urandom is the same source.
      const int call_error = errno;
      std::FILE* f = std::fopen("/dev/urandom", "rb");
      // A device that opens but yields too few bytes is reported as EIO, since fread need not set
      // errno.
      const int device_error = f ? EIO : errno;
      if (f && std::fread(bytes + got, 1, sizeof bytes - got, f) == sizeof bytes - got) {
        got = sizeof bytes;
      }
      if (f) std::fclose(f);
      // No randomness: never a guessable name, but an error the caller is told, not an end.
      if (got < sizeof bytes) {
        return std::unexpected(Error(Error::Io{
            device_error,
            fmt::format("no random bytes for a temporary file's name (getrandom: {}; "
                        "/dev/urandom: {}): allow the getrandom system call or give the "
                        "process /dev/urandom",
                        std::strerror(call_error), std::strerror(device_error))}));
      }
    }
  }
  return text::lower_hex(bytes);
}

void remove_temp_file(const std::filesystem::path& path) noexcept {
  if (!path.empty()) ::unlink(path.c_str());
}

Result<ExclusiveFile> create_exclusive(
    const std::function<std::filesystem::path(std::string_view random)>& name_for) {
  int last = EEXIST;
  for (int i = 0; i < kDraws; ++i) {
    auto name = random_name();
    if (!name) return std::unexpected(std::move(name.error()));
    std::filesystem::path path = name_for(*name);
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The guard is made only after the open succeeded; the descriptor passes to the caller, who
    // closes it.
    if (fd >= 0) return ExclusiveFile{fd, TempFileGuard(std::move(path))};
    last = errno;
    // Only a name clash is worth another draw; a missing directory or a full disk would fail the
    // same way again.
    if (last != EEXIST) break;
  }
  return std::unexpected(Error::io(last));
}

Result<std::optional<int>> create_unnamed(const std::filesystem::path& dir) {
  const int fd = open_unnamed_file(dir, O_RDWR, 0600);
  if (fd >= 0) return fd;
  // A negative result with errno 0 means unnamed files are not available here, which the caller
  // gets as an empty optional instead of an error.
  if (errno == 0) return std::optional<int>{};
  return std::unexpected(Error::io(errno));
}

Result<TempFileGuard> name_unnamed(
    int fd, const std::function<std::filesystem::path(std::string_view random)>& name_for) {
  int last = EEXIST;
  for (int i = 0; i < kDraws; ++i) {
    auto name = random_name();
    if (!name) return std::unexpected(std::move(name.error()));
    std::filesystem::path path = name_for(*name);
    // The helper returns the error number itself, so errno is not read here. The descriptor stays
    // open and still belongs to the caller.
    last = link_unnamed_file(fd, path);
    if (last == 0) return TempFileGuard(std::move(path));
    if (last != EEXIST) break;
  }
  return std::unexpected(Error::io(last));
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  // Works on the text because the path operator / would add a component: a/b.csv with .part must
  // give a/b.csv.part.
  std::string text = path.native();
  text += suffix;
  return std::filesystem::path(std::move(text));
}

Status rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::io(errno));
  return {};
}

WriteTarget found_now(const std::filesystem::path& to) {
  WriteTarget where;
  where.path = to;
  mode_t mode = 0;
  // Only a regular file is recorded as found; with a directory, a device or nothing at the path,
  // found stays unset.
  if (auto id = file_id(to, false, &mode); id && S_ISREG(mode)) where.found = *id;
  return where;
}

Status publish_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The sync has to come first: a rename that reached the disk before the data could leave a short
  // file under the final name after a crash.
  if (Status s = sync_file(from); !s) return s;
  return publish_synced(from, found_now(to), to);
}

Status sync_file(const std::filesystem::path& path) {
  return status_of(sync_path(path, O_RDONLY));
}

Status sync_file(int fd) { return status_of(sync_descriptor(fd)); }

Status publish_synced(const std::filesystem::path& from, const WriteTarget& where,
                      const std::filesystem::path& named) {
  if (auto published = publish_over(from, where, named); !published) {
    return std::unexpected(target_error(published.error()));
  }
  const std::filesystem::path& to = where.path;
  // Renamed, the file is published whatever follows. A directory the caller may write but not
  // read (a drop box) cannot be opened, and some file systems refuse to sync one: the entry then
  // reaches the disk when the system writes it back, which only a crash before that would undo.
  if (Status s = status_of(sync_path(to.parent_path(), O_RDONLY | O_DIRECTORY)); !s) {
    VELQOR_LOG(obs::Level::Warn, kLogTarget,
               "file published, but syncing its directory failed; a crash may still lose it",
               {"path", to.native()}, {"error", s.error().display()});
  }
  return {};
}

Status StagedFile::publish() {
  if (in_place_) return {};
  Status s = publish_synced(temp_.path(), where_, target_);
  // After success the temporary name is no longer this object's, so the guard must let go of it.
  // publish_synced fails only before the rename, so on failure the file is still there to remove.
  if (s) {
    temp_.disarm();
  } else {
    temp_.reset();
  }
  return s;
}

Status create_parent_directories(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::io(ec.value()));
  return {};
}

Error naming_target(const std::filesystem::path& target, Error e) {
  const auto* io = e.get<Error::Io>();
  // ECANCELED passes through unchanged so that a stop is not presented as a failed write.
  if (io == nullptr || io->code == ECANCELED) return e;
  return Error::Io{io->code, fmt::format("cannot write {}: {}", text::quoted(target.native()),
                                         io->text)};
}

Error target_error(const WriteTargetError& e) {
  // A refusal without an error number carries code 0, which would read as success, hence EINVAL.
  return Error::Io{e.code != 0 ? e.code : EINVAL, e.text};
}

}  // namespace velqor::flatfiles
