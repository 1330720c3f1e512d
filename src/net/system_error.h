#pragma once
// Turns the error codes of Asio's socket calls into this system's errors, keeping the platform
// code (errno on POSIX, WSA codes on Windows) so that predicates can test it.

#include <string>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace velon::net {

Error socketError(const boost::system::error_code& ec, std::string operation);

}  // namespace velon::net
