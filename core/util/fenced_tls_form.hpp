// The fenced form of a function of the TLS library, which the macros of the call tables turn
// each call into (core/util/fenced_tls.hpp tells how).
#pragma once

#include "core/util/tls_threads.hpp"

namespace velqor {

// Whose calls a form makes: the library's own code, or asio's TLS code
// (core/grpc/asio_ssl_impl.cpp). The build's check and the tests tell the two apart by it.
struct LibraryTlsCalls;
struct AsioTlsCalls;

// Takes the function's own parameter types, so that an argument converts as in a direct call (a
// NULL given for a pointer). Never inlined: the check finds every call into the TLS library
// inside these functions.
template <class Caller, auto Call, class Function = decltype(Call)>
struct FencedTls;
template <class Caller, auto Call, class Result, class... Params>
struct FencedTls<Caller, Call, Result (*)(Params...)> {
  [[gnu::noinline]] static Result call(Params... args) {
    const TlsCall fenced;
    return Call(args...);
  }
};

}  // namespace velqor
