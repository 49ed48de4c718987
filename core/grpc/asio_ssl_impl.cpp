// The implementation of asio's TLS streams, compiled once (asio is built in separate-compilation
// mode; the rest of it is in core/async/asio_impl.cpp).
//
// asio's TLS code calls into the TLS library as the library's own code does (a connection taken
// over and released, each record read and written, the small calls around each record), and it
// is compiled only here: its calls go through the fenced forms of asio_ssl_calls.txt
// (core/util/fenced_tls.hpp tells how), whose macros come after the TLS library's declarations
// and before asio's code.
#include <asio/ssl/detail/openssl_types.hpp>  // the TLS library's headers that asio's code uses

#include "core/util/fenced_tls_form.hpp"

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
