// The implementation of asio's TLS streams, compiled once (asio is built in separate-compilation
// mode; the rest of it is in core/async/asio_impl.cpp).
#include <asio/ssl/impl/src.hpp>
