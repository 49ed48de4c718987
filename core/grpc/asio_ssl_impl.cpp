// The implementation of asio's TLS streams, compiled once (asio is built in separate-compilation
// mode; the rest of it is in core/async/asio_impl.cpp).
//
// The TLS library's calls that asio's TLS code makes (a connection taken over and released, every
// record read and written, which may carry a post-handshake message, an error's text) may take
// that library's process-wide locks, and none may meet that library's own exit clean-up: they run
// under the fence, like the library's own calls (core/util/tls_threads.hpp), the small ones around
// each record (its error queue, the pair of buffers, the connection's modes) too. asio's TLS code
// is compiled only here, so its calls are routed through fenced forms of the same functions, one
// macro for each row of asio_ssl_calls.txt; the declarations come first, unchanged. The build
// refuses this object when it calls the TLS library outside those forms.
#include <asio/ssl/detail/openssl_types.hpp>  // the TLS library's headers that asio's code uses

#include "core/util/tls_threads.hpp"

// Takes the function's own parameter types, so that an argument converts as in a direct call (a
// NULL given for a pointer). Never inlined: the build's check finds every call into the TLS
// library inside these functions. A family of its own name beside the library's forms
// (core/util/fenced_tls.hpp), so that a test can tell asio's calls from the library's.
template <auto Call, class Function = decltype(Call)>
struct velqor_fenced_tls;
template <auto Call, class Result, class... Params>
struct velqor_fenced_tls<Call, Result (*)(Params...)> {
  [[gnu::noinline]] static Result call(Params... args) {
    const velqor::TlsCall fenced;
    return Call(args...);
  }
};

#include "asio_ssl_calls.inc"

#include <asio/ssl/impl/src.hpp>

namespace {

// asio tears the TLS library's configuration down when its last user of that library goes, which
// is at the exit, among the static destructors of a program that runs them (velqor-fetch, the C++
// tests; the module drops its own), while library threads may still be inside a fenced call.
// Keeping one user for good leaves that library's state as the library itself leaves it: to the
// process's end, or to the TLS library's own exit clean-up when the program set it up first (by
// then no library thread calls into it).
[[maybe_unused]] const auto* const g_tls_setup_kept = new asio::ssl::detail::openssl_init<true>;

}  // namespace
