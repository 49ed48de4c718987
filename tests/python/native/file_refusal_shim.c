// velqor_file_refusal_shim: a test-only LD_PRELOAD library, never shipped. It makes the process
// see a machine that lacks what the library's file writes use where they can, so that the tests
// run the other way too:
//
//   VELQOR_TEST_NO_UNNAMED_FILES=1  an open() of an unnamed file (O_TMPFILE) fails with
//                                   EOPNOTSUPP, as on a file system that has none;
//   VELQOR_TEST_NO_PROC=1           an open() or linkat() of a path under /proc/self/fd/ fails
//                                   with ENOENT, as where /proc is not mounted;
//   VELQOR_TEST_NO_LOCKS=1          a flock() fails with ENOLCK, as on a file system that takes
//                                   no locks;
//   VELQOR_TEST_NO_RENAME_NOREPLACE=1  a renameat2() with RENAME_NOREPLACE fails with EINVAL, as
//                                   on a file system that has no such rename;
//   VELQOR_TEST_NO_LINKS=1          a link() fails with EPERM, as on a file system without hard
//                                   links;
//   VELQOR_TEST_FULL_AT_FILE=n      the disk fills as the n-th regular file that a writev()
//                                   writes from its start gets its first bytes: that write
//                                   writes VELQOR_TEST_FULL_KEEP bytes (0 when unset), and every
//                                   writev() to a regular file from then on fails with ENOSPC.
//                                   (The library gathers its writes; Python's own files, written
//                                   by write(), are left alone.)
//   VELQOR_TEST_FULL_DISK=1         the disk is full: every write(), pwrite() and writev() to a
//                                   regular file fails with ENOSPC, Python's own included;
//   VELQOR_TEST_READ_ONLY=<folder>  the folder is on a file system mounted read-only: a
//                                   change to what it holds (an open() for writing or that
//                                   creates, of a file or an unnamed file, mkdir(), rename(),
//                                   link, unlink(), rmdir(), utimensat()) of a path under it
//                                   fails with EROFS;
//   VELQOR_TEST_SYNC_INTERRUPTED=1  every other fsync() or fdatasync() of each thread fails with
//                                   EINTR, its first one first, as where a signal comes during
//                                   each sync (on a network or FUSE file system): a caller that
//                                   calls again has it done.
//
//   VELQOR_TEST_JOURNAL=1           keeps a journal, a line each, of the names the process
//                                   made ("mkdir <path>", "name <path>" for a link or a rename's
//                                   target, then "named <device>:<inode> <path>" of the file
//                                   it names) and of what it synced ("sync <path>", an fsync()
//                                   or fdatasync() of a directory's descriptor; "file-sync
//                                   <device>:<inode> <size>" of a regular file's), in the order
//                                   they were done.
//
//   velqor_file_refusal_shim_refused()  how many calls it refused so far: a test whose verdict
//                                       rests on the shim checks that it took effect.
//   velqor_file_refusal_shim_journal()  the journal so far (lines past its 64 KiB are left out).
//
// In C, with no C++ runtime to bring into the program's start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

static atomic_ulong g_refused;

static int flag_set(const char* name) {
  const char* v = getenv(name);
  return v != NULL && strcmp(v, "1") == 0;
}

static int refuses_path(const char* path) {
  return path != NULL && strncmp(path, "/proc/self/fd/", 14) == 0 && flag_set("VELQOR_TEST_NO_PROC");
}

static int refuses_flags(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE && flag_set("VELQOR_TEST_NO_UNNAMED_FILES");
}

// Whether `path` (absolute, or relative to the working directory) lies under the folder that
// VELQOR_TEST_READ_ONLY names (an absolute path).
static int read_only_path(int dir, const char* path) {
  const char* folder = getenv("VELQOR_TEST_READ_ONLY");
  if (folder == NULL || *folder == '\0' || path == NULL) return 0;
  char full[2 * PATH_MAX];
  size_t used = 0;
  if (path[0] != '/') {
    if (dir == AT_FDCWD) {
      if (getcwd(full, PATH_MAX) == NULL) return 0;
      used = strlen(full);
    } else {
      char entry[64];
      snprintf(entry, sizeof entry, "/proc/self/fd/%d", dir);
      const ssize_t n = readlink(entry, full, PATH_MAX - 1);
      if (n <= 0) return 0;
      used = (size_t)n;
    }
    full[used++] = '/';
  }
  const size_t rest = strlen(path);
  if (rest >= PATH_MAX) return 0;
  memcpy(full + used, path, rest + 1);
  const size_t len = strlen(folder);
  return strncmp(full, folder, len) == 0 && (full[len] == '\0' || full[len] == '/');
}

static int writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE || (flags & O_TRUNC) != 0;
}

// The errno of a refused open, or 0 to let it through.
static int refusal(int dir, const char* path, int flags) {
  if (refuses_flags(flags)) return EOPNOTSUPP;
  if (refuses_path(path)) return ENOENT;
  if (writes(flags) && read_only_path(dir, path)) return EROFS;
  return 0;
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*LinkAtFn)(int, const char*, int, const char*, int);

static int refused(int err) {
  atomic_fetch_add(&g_refused, 1);
  errno = err;
  return -1;
}

// Every open() form comes here: refused, or made by the C library's openat().
static int open_at(int dir, const char* path, int flags, mode_t mode) {
  const int err = refusal(dir, path, flags);
  if (err != 0) return refused(err);
  static OpenAtFn real = NULL;
  if (real == NULL) real = (OpenAtFn)dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}

// An open() form of these parameters that opens in the directory `at`.
#define SHIM_OPEN(name, params, at)                                      \
  SHIM_EXPORT int name params {                                          \
    va_list ap;                                                          \
    va_start(ap, flags);                                                 \
    const mode_t mode = mode_of(flags, ap);                              \
    va_end(ap);                                                          \
    return open_at(at, path, flags, mode);                               \
  }
#define SHIM_OPEN2(name) \
  SHIM_EXPORT int name(const char* path, int flags) { return open_at(AT_FDCWD, path, flags, 0); }

SHIM_OPEN(open, (const char* path, int flags, ...), AT_FDCWD)
SHIM_OPEN(open64, (const char* path, int flags, ...), AT_FDCWD)
SHIM_OPEN(openat, (int dir, const char* path, int flags, ...), dir)
SHIM_OPEN(openat64, (int dir, const char* path, int flags, ...), dir)
SHIM_OPEN2(__open_2)
SHIM_OPEN2(__open64_2)

static pthread_mutex_t g_journal_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_journal[64 * 1024];
static size_t g_journal_used;

// A line "<what> <path>" in the journal, when it is kept; `path` as the call named it.
static void journal(const char* what, const char* path) {
  if (!flag_set("VELQOR_TEST_JOURNAL")) return;
  pthread_mutex_lock(&g_journal_lock);
  const size_t room = sizeof g_journal - g_journal_used;
  const int n = snprintf(g_journal + g_journal_used, room, "%s %s\n", what, path);
  if (n > 0 && (size_t)n < room) g_journal_used += (size_t)n;
  g_journal[g_journal_used] = '\0';
  pthread_mutex_unlock(&g_journal_lock);
}

// The lines of a name made: its path, then the file it names.
static void journal_name(int dir, const char* to) {
  journal("name", to);
  struct stat st;
  if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  char line[PATH_MAX + 64];
  snprintf(line, sizeof line, "%lu:%lu %s", (unsigned long)st.st_dev, (unsigned long)st.st_ino,
           to);
  journal("named", line);
}

SHIM_EXPORT int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (refuses_path(from)) return refused(ENOENT);
  if (read_only_path(to_dir, to)) return refused(EROFS);
  static LinkAtFn real = NULL;
  if (real == NULL) real = (LinkAtFn)dlsym(RTLD_NEXT, "linkat");
  const int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0) journal_name(to_dir, to);
  return rc;
}

typedef int (*RenameFn)(const char*, const char*);
typedef int (*MkdirFn)(const char*, mode_t);
typedef int (*SyncFn)(int);

SHIM_EXPORT int rename(const char* from, const char* to) {
  if (read_only_path(AT_FDCWD, from) || read_only_path(AT_FDCWD, to)) return refused(EROFS);
  static RenameFn real = NULL;
  if (real == NULL) real = (RenameFn)dlsym(RTLD_NEXT, "rename");
  const int rc = real(from, to);
  if (rc == 0) journal_name(AT_FDCWD, to);
  return rc;
}

SHIM_EXPORT int mkdir(const char* path, mode_t mode) {
  if (read_only_path(AT_FDCWD, path)) return refused(EROFS);
  static MkdirFn real = NULL;
  if (real == NULL) real = (MkdirFn)dlsym(RTLD_NEXT, "mkdir");
  const int rc = real(path, mode);
  if (rc == 0) journal("mkdir", path);
  return rc;
}

typedef int (*RenameAtFn)(int, const char*, int, const char*);
typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned);
typedef int (*MkdirAtFn)(int, const char*, mode_t);
typedef int (*UnlinkFn)(const char*);
typedef int (*UnlinkAtFn)(int, const char*, int);
typedef int (*LinkFn)(const char*, const char*);
typedef int (*UtimensAtFn)(int, const char*, const struct timespec*, int);
typedef int (*FutimensFn)(int, const struct timespec*);

SHIM_EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (read_only_path(from_dir, from) || read_only_path(to_dir, to)) return refused(EROFS);
  static RenameAtFn real = NULL;
  if (real == NULL) real = (RenameAtFn)dlsym(RTLD_NEXT, "renameat");
  const int rc = real(from_dir, from, to_dir, to);
  if (rc == 0) journal_name(to_dir, to);
  return rc;
}

SHIM_EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                          unsigned flags) {
  if (read_only_path(from_dir, from) || read_only_path(to_dir, to)) return refused(EROFS);
  if ((flags & RENAME_NOREPLACE) != 0 && flag_set("VELQOR_TEST_NO_RENAME_NOREPLACE")) {
    return refused(EINVAL);
  }
  static RenameAt2Fn real = NULL;
  if (real == NULL) real = (RenameAt2Fn)dlsym(RTLD_NEXT, "renameat2");
  const int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0) journal_name(to_dir, to);
  return rc;
}

SHIM_EXPORT int mkdirat(int dir, const char* path, mode_t mode) {
  if (read_only_path(dir, path)) return refused(EROFS);
  static MkdirAtFn real = NULL;
  if (real == NULL) real = (MkdirAtFn)dlsym(RTLD_NEXT, "mkdirat");
  const int rc = real(dir, path, mode);
  if (rc == 0) journal("mkdir", path);
  return rc;
}

SHIM_EXPORT int unlink(const char* path) {
  if (read_only_path(AT_FDCWD, path)) return refused(EROFS);
  static UnlinkFn real = NULL;
  if (real == NULL) real = (UnlinkFn)dlsym(RTLD_NEXT, "unlink");
  return real(path);
}

SHIM_EXPORT int rmdir(const char* path) {
  if (read_only_path(AT_FDCWD, path)) return refused(EROFS);
  static UnlinkFn real = NULL;
  if (real == NULL) real = (UnlinkFn)dlsym(RTLD_NEXT, "rmdir");
  return real(path);
}

SHIM_EXPORT int unlinkat(int dir, const char* path, int flags) {
  if (read_only_path(dir, path)) return refused(EROFS);
  static UnlinkAtFn real = NULL;
  if (real == NULL) real = (UnlinkAtFn)dlsym(RTLD_NEXT, "unlinkat");
  return real(dir, path, flags);
}

SHIM_EXPORT int link(const char* from, const char* to) {
  if (read_only_path(AT_FDCWD, to)) return refused(EROFS);
  if (flag_set("VELQOR_TEST_NO_LINKS")) return refused(EPERM);
  static LinkFn real = NULL;
  if (real == NULL) real = (LinkFn)dlsym(RTLD_NEXT, "link");
  const int rc = real(from, to);
  if (rc == 0) journal_name(AT_FDCWD, to);
  return rc;
}

SHIM_EXPORT int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  if (read_only_path(dir, path)) return refused(EROFS);
  static UtimensAtFn real = NULL;
  if (real == NULL) real = (UtimensAtFn)dlsym(RTLD_NEXT, "utimensat");
  return real(dir, path, times, flags);
}

// A sync that succeeded of `fd`, journalled by its directory's path when it is a directory, by
// its file and the bytes it holds when it is a regular file.
static int synced(int fd, int rc) {
  struct stat st;
  if (rc != 0 || fstat(fd, &st) != 0) return rc;
  if (S_ISREG(st.st_mode)) {
    char line[96];
    snprintf(line, sizeof line, "%lu:%lu %lld", (unsigned long)st.st_dev,
             (unsigned long)st.st_ino, (long long)st.st_size);
    journal("file-sync", line);
    return rc;
  }
  if (!S_ISDIR(st.st_mode)) return rc;
  char entry[64], path[PATH_MAX];
  snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(entry, path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    journal("sync", path);
  }
  return rc;
}

// Whether this sync is one that a signal cuts short: every other one of the thread's, when asked.
// Per thread, so that each caller's second call goes through whatever the others do.
static _Thread_local unsigned long g_syncs;
static int sync_interrupted(void) {
  return flag_set("VELQOR_TEST_SYNC_INTERRUPTED") && g_syncs++ % 2 == 0;
}

SHIM_EXPORT int fsync(int fd) {
  if (sync_interrupted()) return refused(EINTR);
  static SyncFn real = NULL;
  if (real == NULL) real = (SyncFn)dlsym(RTLD_NEXT, "fsync");
  return synced(fd, real(fd));
}

SHIM_EXPORT int fdatasync(int fd) {
  if (sync_interrupted()) return refused(EINTR);
  static SyncFn real = NULL;
  if (real == NULL) real = (SyncFn)dlsym(RTLD_NEXT, "fdatasync");
  return synced(fd, real(fd));
}

typedef int (*FlockFn)(int, int);

SHIM_EXPORT int flock(int fd, int operation) {
  if (flag_set("VELQOR_TEST_NO_LOCKS")) return refused(ENOLCK);
  static FlockFn real = NULL;
  if (real == NULL) real = (FlockFn)dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}

typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

static atomic_ulong g_files_begun;
static atomic_int g_full;

// Whether a write to `fd` meets the full disk of VELQOR_TEST_FULL_DISK.
static int full_disk(int fd) {
  struct stat st;
  return flag_set("VELQOR_TEST_FULL_DISK") && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

SHIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  if (n > 0 && full_disk(fd)) return refused(ENOSPC);
  static WriteFn real = NULL;
  if (real == NULL) real = (WriteFn)dlsym(RTLD_NEXT, "write");
  return real(fd, buf, n);
}

SHIM_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (n > 0 && full_disk(fd)) return refused(ENOSPC);
  static PwriteFn real = NULL;
  if (real == NULL) real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
  return real(fd, buf, n, at);
}

SHIM_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  if (n > 0 && full_disk(fd)) return refused(ENOSPC);
  static PwriteFn real = NULL;
  if (real == NULL) real = (PwriteFn)dlsym(RTLD_NEXT, "pwrite64");
  return real(fd, buf, n, at);
}

SHIM_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
  static WritevFn real = NULL;
  if (real == NULL) real = (WritevFn)dlsym(RTLD_NEXT, "writev");
  if (count > 0 && full_disk(fd)) return refused(ENOSPC);
  const char* at_file = getenv("VELQOR_TEST_FULL_AT_FILE");
  struct stat st;
  if (at_file == NULL || count <= 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return real(fd, iov, count);
  }
  if (atomic_load(&g_full)) return refused(ENOSPC);
  if (lseek(fd, 0, SEEK_CUR) != 0) return real(fd, iov, count);
  if (atomic_fetch_add(&g_files_begun, 1) + 1 != strtoul(at_file, NULL, 10)) {
    return real(fd, iov, count);
  }
  atomic_store(&g_full, 1);
  const char* keep_text = getenv("VELQOR_TEST_FULL_KEEP");
  size_t keep = keep_text != NULL ? strtoul(keep_text, NULL, 10) : 0;
  if (keep == 0) return refused(ENOSPC);
  // What fits of the first part, as a disk with that much room left writes it.
  if (keep > iov[0].iov_len) keep = iov[0].iov_len;
  atomic_fetch_add(&g_refused, 1);
  return write(fd, iov[0].iov_base, keep);
}

SHIM_EXPORT unsigned long velqor_file_refusal_shim_refused(void) {
  return atomic_load(&g_refused);
}

SHIM_EXPORT const char* velqor_file_refusal_shim_journal(void) { return g_journal; }
