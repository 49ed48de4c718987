// velqor_sync_order_shim: a test-only LD_PRELOAD library, never shipped. It writes to the file
// named by VELQOR_TEST_SYNC_LOG one line per call that makes a file durable or gives it its name,
// in the order the process makes them, so that a test can tell whether a file's data reached the
// disk before it took its name, and its folder's entry after:
//
//   fsync <device>:<inode>               fsync or fdatasync of a descriptor (a file's or a folder's)
//   rename <device>:<inode> <to>         rename, renameat, renameat2 or link of the file `from`
//                                        (its inode before): each gives it the name `to`
//
// Nothing is logged without VELQOR_TEST_SYNC_LOG; a test whose verdict rests on the log checks
// that it holds the renames it expects. In C, with no C++ runtime to bring into the program's
// start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

// One line, appended with one write so that threads do not mix their lines.
static void log_line(const char* line) {
  const char* path = getenv("VELQOR_TEST_SYNC_LOG");
  if (path == NULL) return;
  int (*real_open)(const char*, int, ...) = dlsym(RTLD_NEXT, "open");
  const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t n = strlen(line);
  if (write(fd, line, n) != (ssize_t)n) {
    // A short log fails the test that reads it.
  }
  close(fd);
}

static void log_sync(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char line[96];
  snprintf(line, sizeof line, "fsync %lu:%lu\n", (unsigned long)st.st_dev,
           (unsigned long)st.st_ino);
  log_line(line);
}

static void log_rename(int dirfd, const char* from, const char* to) {
  struct stat st;
  if (fstatat(dirfd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  char line[4200];
  snprintf(line, sizeof line, "rename %lu:%lu %s\n", (unsigned long)st.st_dev,
           (unsigned long)st.st_ino, to);
  log_line(line);
}

SHIM_EXPORT int fsync(int fd) {
  int (*real)(int) = dlsym(RTLD_NEXT, "fsync");
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

SHIM_EXPORT int fdatasync(int fd) {
  int (*real)(int) = dlsym(RTLD_NEXT, "fdatasync");
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

SHIM_EXPORT int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = dlsym(RTLD_NEXT, "rename");
  log_rename(AT_FDCWD, from, to);
  return real(from, to);
}

SHIM_EXPORT int renameat(int fromfd, const char* from, int tofd, const char* to) {
  int (*real)(int, const char*, int, const char*) = dlsym(RTLD_NEXT, "renameat");
  log_rename(fromfd, from, to);
  return real(fromfd, from, tofd, to);
}

SHIM_EXPORT int renameat2(int fromfd, const char* from, int tofd, const char* to,
                          unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) = dlsym(RTLD_NEXT, "renameat2");
  log_rename(fromfd, from, to);
  return real(fromfd, from, tofd, to, flags);
}

SHIM_EXPORT int link(const char* from, const char* to) {
  int (*real)(const char*, const char*) = dlsym(RTLD_NEXT, "link");
  log_rename(AT_FDCWD, from, to);
  return real(from, to);
}
