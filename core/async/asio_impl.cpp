// asio is built in separate-compilation mode: its implementation is compiled once, here (its TLS
// part with the layer that uses it, core/grpc/asio_ssl_impl.cpp).
#include <asio/impl/src.hpp>
