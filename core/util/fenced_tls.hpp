// The library's calls into the TLS library go through fenced forms of the same functions: one
// macro for each row of core/util/tls_calls.txt (made by the build into tls_calls.inc) turns
// `SSL_free(ssl)` into `velqor::FencedTls<&::SSL_free>::call(ssl)`, which makes the call under
// the fence (core/util/tls_threads.hpp), nested in a scope the caller already holds or on its
// own. So a call that no TlsCall or ThreadStep scope covers, an error queue's clean-up after a
// step say, is fenced all the same, and the build can tell: cmake/check_tls_calls.py refuses
// every object of the library that refers to a function of the TLS library outside these forms.
//
// Included last, after every header of the TLS library (and of anything that includes one): the
// macros would rename the declarations of a header read after them.
#pragma once

#include "core/util/tls_threads.hpp"

namespace velqor {

// Takes the function's own parameter types, so that an argument converts as in a direct call (a
// NULL given for a pointer). Never inlined: the check finds every call into the TLS library
// inside these functions. asio's TLS code has forms of its own name (core/grpc/asio_ssl_impl.cpp),
// so that a test can tell its calls from the library's.
template <auto Call, class Function = decltype(Call)>
struct FencedTls;
template <auto Call, class Result, class... Params>
struct FencedTls<Call, Result (*)(Params...)> {
  [[gnu::noinline]] static Result call(Params... args) {
    const TlsCall fenced;
    return Call(args...);
  }
};

}  // namespace velqor

#include "tls_calls.inc"
