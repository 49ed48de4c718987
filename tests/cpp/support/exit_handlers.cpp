#include "exit_handlers.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "symbol_names.hpp"

namespace velqor::testing {
namespace {

// Kept from the first registration on: constant initialisation, so that none of the static
// initialisation's registrations comes before it.
constexpr std::size_t kKept = 4096;
ExitHandler g_kept[kKept];
std::atomic<std::size_t> g_count{0};

}  // namespace

std::vector<ExitHandler> registered_exit_handlers() {
  const std::size_t n = std::min(g_count.load(), kKept);
  return std::vector<ExitHandler>(g_kept, g_kept + n);
}

}  // namespace velqor::testing

extern "C" int __cxa_atexit(void (*function)(void*), void* arg, void* dso) {
  using Real = int (*)(void (*)(void*), void*, void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_atexit"));
  using namespace velqor::testing;
  if (in_this_program(reinterpret_cast<const void*>(function))) {
    const std::size_t i = g_count.fetch_add(1);
    if (i < kKept) g_kept[i] = {function, arg};
  }
  return real(function, arg, dso);
}
