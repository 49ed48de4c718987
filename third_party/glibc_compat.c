/* What GCC 12's static C++ library asks of the C library beyond glibc 2.28, the oldest the
   portable wheel runs on (DESIGN.md, "Distribution"). Debian built that archive against glibc
   2.36, so a few of its objects name two symbols that 2.28 lacks; linked into the module here,
   they never reach the system's loader, and the version script keeps them inside. */
#include <sys/types.h>
#include <stdint.h>
#include <sys/random.h>

/* glibc 2.32 sets it while a process has one thread, so that reference counts may skip their
   atomic instructions; never claiming so only keeps those instructions. */
char __libc_single_threaded = 0;

/* glibc 2.36's; std::random_device's "arc4random" source. The kernel's generator, as glibc's own
   is, retried until it answers (a signal, or a pool not yet ready, only delays it). */
uint32_t arc4random(void) {
  uint32_t value;
  while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
  }
  return value;
}
