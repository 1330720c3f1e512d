/*
 * Treats the process as a console program and runs the function on the caller's thread.
 */
#include "service/host.h"

namespace velon::service {

Result<bool> isService() { return false; }

Status Run(const Context& ctx, RunFunc run) { return run(ctx); }

}  // namespace velon::service
