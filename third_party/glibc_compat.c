/* What GCC 12's static C++ library asks of the C library beyond glibc 2.28, the oldest the
   portable wheel runs on (DESIGN.md, "Distribution"). Debian built that archive against glibc
   2.36, so a few of its objects name two symbols that 2.28 lacks; linked into the module here,
   they never reach the system's loader, and the version script keeps them inside. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

/* glibc 2.32 sets it while a process has one thread, so that reference counts may skip their
   atomic instructions; never claiming so only keeps those instructions. */
char __libc_single_threaded = 0;

/* The end of a process that cannot have random bytes: a message, then abort(), as glibc's own
   arc4random ends then (nothing the caller could do with a value that is not random). */
static void no_entropy(const char *what, int error) {
  static const char head[] = "velqor: cannot get random bytes: ";
  const char *reason = strerror(error);
  (void)!write(STDERR_FILENO, head, sizeof head - 1);
  (void)!write(STDERR_FILENO, what, strlen(what));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, reason, strlen(reason));
  (void)!write(STDERR_FILENO, "\n", 1);
  abort();
}

/* The kernel's device, read whole, for a kernel without getrandom (before 3.17) or a sandbox
   that refuses the call. */
static uint32_t from_urandom(void) {
  uint32_t value;
  unsigned char *at = (unsigned char *)&value;
  size_t got = 0;
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) no_entropy("/dev/urandom", errno);
  while (got < sizeof value) {
    ssize_t n = read(fd, at + got, sizeof value - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      int error = n == 0 ? EIO : errno;
      close(fd);
      no_entropy("/dev/urandom", error);
    }
  }
  close(fd);
  return value;
}

/* glibc 2.36's; std::random_device's "arc4random" source (the default one on machines without
   RDRAND). The kernel's generator, as glibc's own is: a signal only delays it (the call blocks
   until the pool is ready); where the call is missing (ENOSYS) or refused (EPERM, a seccomp
   profile) the kernel's device serves instead, as glibc falls back; any other error ends the
   process with its reason, never a loop that spins for good. */
uint32_t arc4random(void) {
  static volatile int device_only = 0;
  uint32_t value;
  while (!device_only) {
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == (ssize_t)sizeof value) return value;
    if (n >= 0 || errno == EINTR) continue; /* a short read only after a signal */
    if (errno == ENOSYS || errno == EPERM) {
      device_only = 1;
      break;
    }
    no_entropy("getrandom", errno);
  }
  return from_urandom();
}
