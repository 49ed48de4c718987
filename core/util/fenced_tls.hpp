// The fenced forms: every call of the library into the TLS library runs under the fence
// (core/util/tls_threads.hpp), also one that no TlsCall or ThreadStep scope covers (an error
// queue's clean-up after a step, say), and the build can tell that none goes around it. This is
// the one account of how; the tables, the build's module and its check point here.
//
// - A table lists the TLS library's functions that a body of code calls, one a line: the
//   library's own (core/util/tls_calls.txt) and asio's TLS code's (core/grpc/asio_ssl_calls.txt).
// - cmake/VelqorTlsCalls.cmake makes a macro of each row that turns `SSL_free(ssl)` into
//   `velqor::FencedTls<velqor::LibraryTlsCalls, &::SSL_free>::call(ssl)`, a form of the same
//   function that makes the call under a TlsCall (core/util/fenced_tls_form.hpp); asio's rows
//   name the tag AsioTlsCalls instead, and core/grpc/asio_ssl_impl.cpp, where asio's TLS code is
//   compiled once, includes their macros.
// - A file of the library that calls into the TLS library includes this header, anywhere among
//   its includes: it reads the TLS library's headers that declare the rows' functions before it
//   defines the macros, so no header read later has its declarations renamed (a row from another
//   header adds that header here). A macro of the TLS library (BIO_set_fd, OPENSSL_free,
//   SSL_set_tlsext_host_name) is fenced through the row of the function it stands for.
// - A function handed on as a pointer (a deleter, a callback) is its form's:
//   `&velqor::FencedTls<velqor::LibraryTlsCalls, &::BIO_free>::call`, never the function's own.
// - After each build cmake/check_tls_calls.py reads the library's objects and refuses what goes
//   around the forms, saying what to do; the fence's own calls that may do so are listed in
//   core/util/tls_unfenced_calls.txt.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/util/fenced_tls_form.hpp"

#include "tls_calls.inc"
