// velqor_tls_hook_order_shim: a test-only LD_PRELOAD library, never shipped. It wraps the TLS
// library's registration of its clean-up hooks (OPENSSL_atexit), whoever registers one, and
// reports each hook as that clean-up runs it, on stderr: "tls-hook: FILE" with the file name of
// the object whose hook it is (the extension module, libssl, ...), in the order they run. It
// says "tls-hook: wrapped N" as it wraps the N-th, so that a test sees that it took effect.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kHooks = 16;
std::array<std::atomic<void (*)()>, kHooks> g_hooks{};
std::atomic<std::size_t> g_count{0};

void say(const char* what, const char* text) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "tls-hook: %s%s\n", what, text);
  if (n > 0) (void)::write(2, line, static_cast<std::size_t>(n));
}

// The file name of the object `hook` lies in.
const char* object_of(void (*hook)()) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(hook), &info) == 0 || info.dli_fname == nullptr) {
    return "?";
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

template <std::size_t I>
void run_hook() {
  void (*hook)() = g_hooks[I].load();
  say("", object_of(hook));
  hook();
}

template <std::size_t... I>
constexpr std::array<void (*)(), kHooks> trampolines(std::index_sequence<I...>) {
  return {&run_hook<I>...};
}
constexpr auto kTrampolines = trampolines(std::make_index_sequence<kHooks>());

// The TLS library's own: loaded by the extension with its local scope, out of RTLD_NEXT's reach.
int real_atexit(void (*handler)()) {
  using Register = int (*)(void (*)());
  static Register real = [] {
    void* crypto = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
    return crypto ? reinterpret_cast<Register>(dlsym(crypto, "OPENSSL_atexit")) : nullptr;
  }();
  return real ? real(handler) : 0;
}

}  // namespace

SHIM_EXPORT int OPENSSL_atexit(void (*handler)()) {
  auto real = &real_atexit;
  const std::size_t i = g_count.fetch_add(1);
  if (i >= kHooks) return real(handler);  // more than the shim follows: left as it is
  g_hooks[i].store(handler);
  char number[16];
  std::snprintf(number, sizeof number, "%zu", i + 1);
  say("wrapped ", number);
  return real(kTrampolines[i]);
}
