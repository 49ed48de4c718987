// The implementation of asio's TLS streams, compiled once (asio is built in separate-compilation
// mode; the rest of it is in core/async/asio_impl.cpp).
//
// The TLS library's calls that asio's engine makes (a connection taken over and released, every
// record read and written, which may carry a post-handshake message) may take that library's
// process-wide locks: they run under the fork fence, like the library's own calls
// (core/util/tls_threads.hpp). The engine is compiled only here, so its calls are routed through
// fenced forms of the same functions below; the declarations come first, unchanged.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "core/util/tls_threads.hpp"

template <auto Call, class... Args>
auto velqor_fenced_tls_call(Args... args) {
  const velqor::TlsCall fenced;
  return Call(args...);
}

#define SSL_new(...) velqor_fenced_tls_call<&::SSL_new>(__VA_ARGS__)
#define SSL_free(...) velqor_fenced_tls_call<&::SSL_free>(__VA_ARGS__)
#define SSL_set_bio(...) velqor_fenced_tls_call<&::SSL_set_bio>(__VA_ARGS__)
#define BIO_new_bio_pair(...) velqor_fenced_tls_call<&::BIO_new_bio_pair>(__VA_ARGS__)
#define BIO_free(...) velqor_fenced_tls_call<&::BIO_free>(__VA_ARGS__)
#define SSL_connect(...) velqor_fenced_tls_call<&::SSL_connect>(__VA_ARGS__)
#define SSL_accept(...) velqor_fenced_tls_call<&::SSL_accept>(__VA_ARGS__)
#define SSL_read(...) velqor_fenced_tls_call<&::SSL_read>(__VA_ARGS__)
#define SSL_write(...) velqor_fenced_tls_call<&::SSL_write>(__VA_ARGS__)
#define SSL_shutdown(...) velqor_fenced_tls_call<&::SSL_shutdown>(__VA_ARGS__)

#include <asio/ssl/impl/src.hpp>
