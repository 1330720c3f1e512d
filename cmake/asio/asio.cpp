// Boost.Asio and Boost.Beast, compiled once for the whole build (BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION are set for every file that includes them).
#include <utility>  // asio/awaitable.hpp in Boost 1.74 uses std::exchange without it

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
