// velqor_tls_block_shim: a test-only LD_PRELOAD library, never shipped. The C library makes a
// thread's block of a module's thread-local storage on the thread's first use of it, with the
// dynamic loader's malloc, and ends the process ("cannot allocate memory for thread-local data:
// ABORT") when that malloc fails. Once memory has run out it fails only where the heap has no
// small piece left, which makes that end rare and its test's verdict a matter of luck. While the
// program asks it to, the shim fails every malloc the dynamic loader makes, as on a heap with
// nothing left: a block first used then ends the process every time. Every other allocation, and
// every one at other times, is the C library's own.
//
//   velqor_tls_block_shim_refuse(on)  refuses the loader's mallocs from now on (on = 1) or no
//                                     more (0); returns how many the loader has made so far,
//                                     refused ones included: a count of 0 after the interpreter
//                                     imported an extension means the loader's malloc is not
//                                     this one, and the shim has no effect.
//
// Written in C: a shim that needs the C++ runtime brings it into the program's start, where the
// C library makes every thread's block of it as the thread starts, and nothing is left to fail.
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/auxv.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

extern void* __libc_malloc(size_t size);

static atomic_int g_refusing;
static atomic_ulong g_loader_mallocs;
// The loader's code, found at load (its own mallocs before that are not counted).
static uintptr_t g_loader_start;
static uintptr_t g_loader_end;

static int find_loader(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  const uintptr_t base = *(const uintptr_t*)data;
  if (info->dlpi_addr != base) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    if (segment->p_type != PT_LOAD || (segment->p_flags & PF_X) == 0) continue;
    g_loader_start = base + segment->p_vaddr;
    g_loader_end = g_loader_start + segment->p_memsz;
  }
  return 1;
}

__attribute__((constructor)) static void find_the_loader(void) {
  uintptr_t base = getauxval(AT_BASE);
  if (base != 0) dl_iterate_phdr(&find_loader, &base);
}

SHIM_EXPORT void* malloc(size_t size) {
  const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
  if (caller >= g_loader_start && caller < g_loader_end) {
    atomic_fetch_add(&g_loader_mallocs, 1);
    if (atomic_load(&g_refusing)) {
      errno = ENOMEM;
      return NULL;
    }
  }
  return __libc_malloc(size);
}

SHIM_EXPORT unsigned long velqor_tls_block_shim_refuse(int on) {
  atomic_store(&g_refusing, on);
  return atomic_load(&g_loader_mallocs);
}
