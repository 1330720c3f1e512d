/*
 * Packs a protocol error record into an ordinary error as its payload, and gets it back out.
 */
#include "protocol/error.h"

namespace velon::protocol {

velon::Error makeError(std::string_view code, std::string message) {
  // Copies the message, because the next line moves it away.
  velon::Error err(message);
  err.withPayload(Error{std::string(code), std::move(message)});
  return err;
}

Error AsError(const velon::Error& err) {
  if (const Error* record = findPayload<Error>(err)) return *record;
  return Error{std::string(kCodeCommandFailed), err.text()};
}

}  // namespace velon::protocol
