// The implementation of asio's TLS streams, compiled once (asio is built in separate-compilation
// mode; the rest of it is in core/async/asio_impl.cpp).
//
// The TLS library's calls that asio's engine makes (a connection taken over and released, every
// record read and written, which may carry a post-handshake message, an error's text) may take
// that library's process-wide locks, and none may meet that library's own exit clean-up: they run
// under the fence, like the library's own calls (core/util/tls_threads.hpp), the small ones around
// each record (its error queue, the pair of buffers, the connection's modes) too. The engine is
// compiled only here, so its calls are routed through fenced forms of the same functions below;
// the declarations come first, unchanged.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/util/tls_threads.hpp"

// Takes the function's own parameter types, so that an argument converts as in a direct call (a
// NULL given for a pointer).
template <auto Call, class Function = decltype(Call)>
struct velqor_fenced_tls;
template <auto Call, class Result, class... Params>
struct velqor_fenced_tls<Call, Result (*)(Params...)> {
  static Result call(Params... args) {
    const velqor::TlsCall fenced;
    return Call(args...);
  }
};

#define SSL_new(...) velqor_fenced_tls<&::SSL_new>::call(__VA_ARGS__)
#define SSL_free(...) velqor_fenced_tls<&::SSL_free>::call(__VA_ARGS__)
#define SSL_set_bio(...) velqor_fenced_tls<&::SSL_set_bio>::call(__VA_ARGS__)
#define BIO_new_bio_pair(...) velqor_fenced_tls<&::BIO_new_bio_pair>::call(__VA_ARGS__)
#define BIO_free(...) velqor_fenced_tls<&::BIO_free>::call(__VA_ARGS__)
#define SSL_connect(...) velqor_fenced_tls<&::SSL_connect>::call(__VA_ARGS__)
#define SSL_accept(...) velqor_fenced_tls<&::SSL_accept>::call(__VA_ARGS__)
#define SSL_read(...) velqor_fenced_tls<&::SSL_read>::call(__VA_ARGS__)
#define SSL_write(...) velqor_fenced_tls<&::SSL_write>::call(__VA_ARGS__)
#define SSL_shutdown(...) velqor_fenced_tls<&::SSL_shutdown>::call(__VA_ARGS__)
#define SSL_get_error(...) velqor_fenced_tls<&::SSL_get_error>::call(__VA_ARGS__)
#define SSL_get_shutdown(...) velqor_fenced_tls<&::SSL_get_shutdown>::call(__VA_ARGS__)
#define SSL_ctrl(...) velqor_fenced_tls<&::SSL_ctrl>::call(__VA_ARGS__)
#define SSL_get_ex_data(...) velqor_fenced_tls<&::SSL_get_ex_data>::call(__VA_ARGS__)
#define SSL_set_ex_data(...) velqor_fenced_tls<&::SSL_set_ex_data>::call(__VA_ARGS__)
#define SSL_set_verify(...) velqor_fenced_tls<&::SSL_set_verify>::call(__VA_ARGS__)
#define SSL_set_verify_depth(...) velqor_fenced_tls<&::SSL_set_verify_depth>::call(__VA_ARGS__)
#define SSL_get_verify_mode(...) velqor_fenced_tls<&::SSL_get_verify_mode>::call(__VA_ARGS__)
#define SSL_get_verify_callback(...) \
  velqor_fenced_tls<&::SSL_get_verify_callback>::call(__VA_ARGS__)
#define SSL_get_ex_data_X509_STORE_CTX_idx(...) \
  velqor_fenced_tls<&::SSL_get_ex_data_X509_STORE_CTX_idx>::call(__VA_ARGS__)
#define X509_STORE_CTX_get_ex_data(...) \
  velqor_fenced_tls<&::X509_STORE_CTX_get_ex_data>::call(__VA_ARGS__)
#define BIO_read(...) velqor_fenced_tls<&::BIO_read>::call(__VA_ARGS__)
#define BIO_write(...) velqor_fenced_tls<&::BIO_write>::call(__VA_ARGS__)
#define BIO_ctrl_pending(...) velqor_fenced_tls<&::BIO_ctrl_pending>::call(__VA_ARGS__)
#define ERR_clear_error(...) velqor_fenced_tls<&::ERR_clear_error>::call(__VA_ARGS__)
#define ERR_get_error(...) velqor_fenced_tls<&::ERR_get_error>::call(__VA_ARGS__)
#define ERR_reason_error_string(...) \
  velqor_fenced_tls<&::ERR_reason_error_string>::call(__VA_ARGS__)
#define ERR_lib_error_string(...) velqor_fenced_tls<&::ERR_lib_error_string>::call(__VA_ARGS__)

#include <asio/ssl/impl/src.hpp>

namespace {

// asio tears the TLS library's configuration down when its last user of that library goes, which
// is at the exit, among the static destructors, while library threads may still be inside a
// fenced call. Keeping one user for good leaves that library's state as the library itself leaves
// it: to the process's end, or to the TLS library's own exit clean-up when the program set it up
// first (by then no library thread calls into it).
[[maybe_unused]] const auto* const g_tls_setup_kept = new asio::ssl::detail::openssl_init<true>;

}  // namespace
