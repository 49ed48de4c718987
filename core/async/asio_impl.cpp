// asio is built in separate-compilation mode: its implementation is compiled once, here.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
