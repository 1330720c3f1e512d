#pragma once
// The one header that brings in Boost.Asio. Include it only from .cpp files: Asio is slow to
// compile, and the interfaces of this component are plain C++.
//
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>, which GCC 12
// no longer pulls in by accident.
#include <utility>

#include <boost/asio.hpp>

namespace velon::net {

// A process-wide I/O context served by one background thread. Blocking calls of this component
// start asynchronous operations on it and wait for their completion, so that a Context can
// cancel them from any thread. The thread lives as long as the process.
boost::asio::io_context& ioContext();

}  // namespace velon::net
