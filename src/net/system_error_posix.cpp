/*
 * Keeps the numeric code only for system-category errors; others, such as end of file, become
 * plain text.
 */
#include "net/system_error.h"

namespace velon::net {

Error socketError(const boost::system::error_code& ec, std::string operation) {
  if (ec.category() == boost::system::system_category()) return Error::fromErrno(ec.value(), std::move(operation));
  return Error(operation + ": " + ec.message());
}

}  // namespace velon::net
