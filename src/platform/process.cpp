/*
 * Turns an exit code into an error value: 2 reads "exit status 2".
 */
#include "platform/process.h"

namespace velon::platform {

Error exitStatusError(int exitCode) { return Error("exit status " + std::to_string(exitCode)); }

}  // namespace velon::platform
