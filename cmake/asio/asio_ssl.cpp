// Asio's OpenSSL streams, compiled once (see asio.cpp).
#include <utility>

#include <boost/asio/ssl/impl/src.hpp>
