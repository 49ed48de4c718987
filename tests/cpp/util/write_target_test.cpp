// How a whole write takes its target, over a table of what a path can name: a regular file or
// nothing is published (a link's file under its own name, its mode kept; a missing folder refused
// or made), a named pipe, a character device's stand-in and a descriptor's entry are written in
// place, and a dangling link, a loop, a socket, a block device and a folder are refused, each
// naming the path. A publish replaces only what the rule found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/util/write_target.hpp"
#include "tests/cpp/support/scoped_env.hpp"

namespace velqor {
namespace {

namespace fs = std::filesystem;

using Scratch = velqor::testing::TempDir;

void make_file(const fs::path& p, mode_t mode) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

int bind_socket(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// A block device node: one of the test's own where the process may make one (root), naming a
// device number of the range kept for local use, which no disk has; else the first of the
// system's in /dev. Only resolved, never opened.
fs::path block_device(const fs::path& dir) {
  const fs::path own = dir / "disk";
  if (::mknod(own.c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0) return own;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return entry.path();
  }
  ADD_FAILURE() << "no block device to resolve: not root, and none in /dev";
  return own;
}

struct Case {
  const char* name;
  // Sets the target up in `dir` and gives the path to resolve.
  std::function<fs::path(const fs::path& dir)> make;
  MissingFolder missing;
  // Resolved: the way, the place relative to `dir` (for a publish) and the mode; or the error's
  // code and a part of its text.
  bool resolves;
  WriteTarget::Way way;
  const char* place;
  mode_t mode;
  int code;
  const char* why;
};

TEST(WriteTarget, EachKindOfTargetIsPublishedWrittenInPlaceOrRefused) {
  const mode_t fresh = default_file_mode();
  const Case cases[] = {
      {"nothing there", [](const fs::path& d) { return d / "out"; }, MissingFolder::Refuse, true,
       WriteTarget::Way::Publish, "out", fresh, 0, ""},
      {"a file of mode 0600",
       [](const fs::path& d) {
         make_file(d / "private", 0600);
         return d / "private";
       },
       MissingFolder::Refuse, true, WriteTarget::Way::Publish, "private", 0600, 0, ""},
      {"a setuid file, whose setuid bit is not carried over",
       [](const fs::path& d) {
         make_file(d / "tool", 04755);
         return d / "tool";
       },
       MissingFolder::Refuse, true, WriteTarget::Way::Publish, "tool", 0755, 0, ""},
      {"a link to a file, through a link",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         make_file(d / "real" / "kept", 0640);
         fs::create_symlink("real/kept", d / "hop");
         fs::create_symlink("hop", d / "link");
         return d / "link";
       },
       MissingFolder::Refuse, true, WriteTarget::Way::Publish, "real/kept", 0640, 0, ""},
      {"a missing folder, refused",
       [](const fs::path& d) { return d / "missing" / "out"; }, MissingFolder::Refuse, false,
       WriteTarget::Way::Publish, "", 0, ENOENT, "its folder"},
      {"a missing folder, made", [](const fs::path& d) { return d / "a" / "b" / "out"; },
       MissingFolder::Make, true, WriteTarget::Way::Publish, "a/b/out", fresh, 0, ""},
      {"a file where a folder should be",
       [](const fs::path& d) {
         make_file(d / "plain", 0644);
         return d / "plain" / "out";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, ENOTDIR, "not a folder"},
      {"a named pipe",
       [](const fs::path& d) {
         ::mkfifo((d / "pipe").c_str(), 0600);
         return d / "pipe";
       },
       MissingFolder::Refuse, true, WriteTarget::Way::InPlace, "", 0, 0, ""},
      {"a link to a named pipe",
       [](const fs::path& d) {
         ::mkfifo((d / "pipe").c_str(), 0600);
         fs::create_symlink("pipe", d / "link");
         return d / "link";
       },
       MissingFolder::Refuse, true, WriteTarget::Way::InPlace, "", 0, 0, ""},
      {"a dangling link",
       [](const fs::path& d) {
         fs::create_symlink("nowhere", d / "link");
         return d / "link";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, ENOENT,
       "symbolic link to \"nowhere\", which does not exist"},
      {"a loop of links",
       [](const fs::path& d) {
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
         return d / "a";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, ELOOP, "make a loop"},
      {"a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "folder");
         return d / "folder";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, 0, "it is a folder"},
      {"a socket",
       [](const fs::path& d) {
         ::close(bind_socket(d / "sock"));
         return d / "sock";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, 0, "it is a socket"},
      {"a block device", block_device, MissingFolder::Make, false, WriteTarget::Way::Publish, "",
       0, 0, "it is a block device"},
      {"a link to a block device",
       [](const fs::path& d) {
         fs::create_symlink(block_device(d), d / "link");
         return d / "link";
       },
       MissingFolder::Make, false, WriteTarget::Way::Publish, "", 0, 0, "it is a block device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path path = c.make(s.dir());
    auto got = resolve_write_target(path, c.missing);
    ASSERT_EQ(got.has_value(), c.resolves) << (got ? "" : got.error().text);
    if (!c.resolves) {
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_NE(got.error().text.find(c.why), std::string::npos) << got.error().text;
      EXPECT_NE(got.error().text.find(path.native()), std::string::npos) << got.error().text;
      continue;
    }
    EXPECT_EQ(got->way, c.way);
    if (c.way == WriteTarget::Way::InPlace) {
      EXPECT_EQ(got->path, path);
      continue;
    }
    // The place itself, never a link to it: its folder may be reached through links.
    EXPECT_EQ(fs::canonical(got->path.parent_path()) / got->path.filename(),
              fs::weakly_canonical(s.dir() / c.place));
    EXPECT_EQ(got->mode, c.mode);
    EXPECT_TRUE(fs::is_directory(got->path.parent_path()));
  }
}

// Writes `text` to what open_in_place opened for `path`.
void write_in_place(const fs::path& path, const std::string& text) {
  auto fd = open_in_place(path);
  ASSERT_TRUE(fd) << fd.error().text;
  ASSERT_EQ(::write(fd->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "writes wait for a slow reader";
}

std::string read_some(int fd) {
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// open_in_place(pipe) on a thread of its own, waited for at most 30 s: an open that waits
// for a reader (one made without O_NONBLOCK) would wait for good, so the test lets it go by
// opening a reader itself and fails.
WriteTargetResult<OwnedFd> open_bounded(const fs::path& pipe) {
  std::packaged_task<WriteTargetResult<OwnedFd>()> task([&] { return open_in_place(pipe); });
  auto done = task.get_future();
  std::thread opener(std::move(task));
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int rescue = -1;
  if (!returned) rescue = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  opener.join();
  if (rescue >= 0) ::close(rescue);
  EXPECT_TRUE(returned) << "opening a named pipe without a reader waited for one";
  return done.get();
}

TEST(WriteTarget, AWaitingReaderGetsTheBytesAndNoneIsRefusedAtOnce) {
  Scratch s;
  const fs::path pipe = s.dir() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto none = open_bounded(pipe);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ENXIO);
  EXPECT_NE(none.error().text.find("has no reader"), std::string::npos) << none.error().text;
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_in_place(pipe, "rows");
  EXPECT_EQ(read_some(reader), "rows");
  ::close(reader);
}

std::string read_file(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[64];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// What took the target's name between the rule's look at it and the publish is never replaced:
// the publish is refused, naming the caller's path, and both files stay as they were. What the
// rule found, or nothing where it found nothing, is replaced.
TEST(WriteTarget, APublishReplacesOnlyWhatTheRuleFound) {
  struct Change {
    const char* name;
    bool file_first;  // a regular file was there when the write began
    std::function<void(const fs::path& target)> meanwhile;
    const char* refused;  // the refusal's words, or nullptr: published
  };
  // Made before it takes the name, as an editor saves: a removed file's inode number may be
  // given to the next file made.
  const auto replace_with_file = [](const fs::path& t) {
    const fs::path theirs = t.parent_path() / "theirs";
    std::FILE* f = std::fopen(theirs.c_str(), "w");
    std::fputs("theirs", f);
    std::fclose(f);
    fs::rename(theirs, t);
  };
  const Change changes[] = {
      {"nothing, and nothing came", false, [](const fs::path&) {}, nullptr},
      {"nothing, then a named pipe", false,
       [](const fs::path& t) { ::mkfifo(t.c_str(), 0600); }, "a named pipe took its place"},
      {"nothing, then a file", false, replace_with_file, "another file took its place"},
      {"nothing, then a link", false,
       [](const fs::path& t) { fs::create_symlink("elsewhere", t); },
       "a symbolic link took its place"},
      {"a file, kept", true, [](const fs::path&) {}, nullptr},
      {"a file, removed", true, [](const fs::path& t) { fs::remove(t); }, nullptr},
      {"a file, then another file", true, replace_with_file, "another file took its place"},
      // Its inode number is free once it is removed, and often the next file's.
      {"a file, removed, then another file", true,
       [](const fs::path& t) {
         fs::remove(t);
         std::FILE* f = std::fopen(t.c_str(), "w");
         std::fputs("theirs", f);
         std::fclose(f);
       },
       "another file took its place"},
      {"a file, then a named pipe", true,
       [](const fs::path& t) {
         fs::remove(t);
         ::mkfifo(t.c_str(), 0600);
       },
       "a named pipe took its place"},
      {"a file, then a folder", true,
       [](const fs::path& t) {
         fs::remove(t);
         fs::create_directory(t);
       },
       "a folder took its place"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path target = s.dir() / "out";
    if (c.file_first) make_file(target, 0644);
    auto way = resolve_write_target(target, MissingFolder::Refuse);
    ASSERT_TRUE(way) << way.error().text;
    EXPECT_EQ(way->found.has_value(), c.file_first);
    const fs::path finished = s.dir() / ".out.tmp";
    {
      std::FILE* f = std::fopen(finished.c_str(), "w");
      std::fputs("ours", f);
      std::fclose(f);
    }
    struct stat before {};
    c.meanwhile(target);
    const bool there = ::lstat(target.c_str(), &before) == 0;
    auto published = publish_over(finished, *way, "given/out");
    if (c.refused == nullptr) {
      ASSERT_TRUE(published) << published.error().text;
      EXPECT_EQ(read_file(target), "ours");
      EXPECT_FALSE(fs::exists(finished));
      continue;
    }
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().code, EEXIST);
    EXPECT_NE(published.error().text.find("cannot write \"given/out\": "), std::string::npos)
        << published.error().text;
    EXPECT_NE(published.error().text.find(c.refused), std::string::npos) << published.error().text;
    struct stat after {};
    ASSERT_TRUE(there);
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_file(finished), "ours");
  }
}

TEST(WriteTarget, APublishTellsTheFileFoundByItsBirthWhereItIsKnown) {
  // An inode number given again to the next file made is not the file found: its birth tells
  // them apart (where the file system gives no inode back, the table above cannot show it). A
  // birth unknown when the write began is not held against the file.
  struct Case {
    const char* name;
    std::int64_t birth_shift;  // added to the file's own birth
    bool known;                // the birth known when the write began
    bool published;
  };
  const Case cases[] = {
      {"the same birth", 0, true, true},
      {"another birth, the same inode", 1, true, false},
      {"a birth not known at the start", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path target = s.dir() / "out";
    make_file(target, 0644);
    auto way = resolve_write_target(target, MissingFolder::Refuse);
    ASSERT_TRUE(way) << way.error().text;
    ASSERT_TRUE(way->found);
    if (way->found->birth < 0) GTEST_SKIP() << "no birth times on this file system";
    if (c.known) {
      way->found->birth += c.birth_shift;
    } else {
      way->found->birth = -1;
    }
    const fs::path finished = s.dir() / ".out.tmp";
    make_file(finished, 0644);
    auto published = publish_over(finished, *way, "given/out");
    EXPECT_EQ(published.has_value(), c.published)
        << (published ? std::string("published") : published.error().text);
    if (!published) {
      EXPECT_NE(published.error().text.find("another file took its place"), std::string::npos)
          << published.error().text;
      EXPECT_TRUE(fs::exists(finished));
    }
  }
}

TEST(WriteTarget, ATargetThatIsNoLongerADeviceOrAPipeWhenOpenedIsRefusedAndLeftAsItIs) {
  // What was resolved as a pipe became a file meanwhile: opening it in place would write over
  // the file's first bytes.
  Scratch s;
  const fs::path path = s.dir() / "was-a-pipe";
  make_file(path, 0644);
  auto refused = open_in_place(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EAGAIN);
  EXPECT_NE(refused.error().text.find("changed while it was opened"), std::string::npos);
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(WriteTarget, ADescriptorsEntryIsWrittenThroughACopyOfIt) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Scratch s;
  const fs::path link = s.dir() / "out";
  fs::create_symlink("/proc/self/fd/" + std::to_string(ends[1]), link);
  auto way = resolve_write_target(link, MissingFolder::Refuse);
  ASSERT_TRUE(way) << way.error().text;
  EXPECT_EQ(way->way, WriteTarget::Way::InPlace);
  write_in_place(link, "rows");
  EXPECT_EQ(read_some(ends[0]), "rows");
  // The read end is no place to write to.
  const fs::path read_end = "/proc/self/fd/" + std::to_string(ends[0]);
  auto refused = open_in_place(read_end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EBADF);
  EXPECT_NE(refused.error().text.find("not open for writing"), std::string::npos);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(WriteTarget, AFileReplacedKeepsItsModeAndItsOwnerWhereTheProcessMayGiveIt) {
  Scratch s;
  const fs::path path = s.dir() / "kept";
  make_file(path, 0640);
  // Only a privileged process gives a file away: as another user the owner is the process's.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  }
  auto way = resolve_write_target(path, MissingFolder::Refuse);
  ASSERT_TRUE(way && way->owner);
  const fs::path fresh = s.dir() / "fresh";
  make_file(fresh, 0600);
  const int fd = ::open(fresh.c_str(), O_WRONLY);
  ASSERT_EQ(apply_target_attributes(fd, *way), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, privileged ? 4321u : ::geteuid());
  if (privileged) {
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

}  // namespace
}  // namespace velqor
