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
// inside these functions. A call whose step is refused (a thread of the program's past the exit's
// edge) is not made and yields the value-initialised result (null, 0): a release is left to the
// TLS library's clean-up, which frees everything, and anything else fails. A call made is counted
// on its thread (detail::fenced_calls_made, for the tests).
template <class Caller, auto Call, class Function = decltype(Call)>
struct FencedTls;
template <class Caller, auto Call, class Result, class... Params>
struct FencedTls<Caller, Call, Result (*)(Params...)> {
  [[gnu::noinline]] static Result call(Params... args) {
    const TlsCall fenced;
    if (!fenced) return Result();
    detail::count_fenced_call();
    return Call(args...);
  }
};

}  // namespace velqor
