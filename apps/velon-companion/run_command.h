#pragma once
// run: the bridge in the foreground until Ctrl+C.

#include "apps/velon-companion/command.h"
#include "base/error.h"

namespace velon::cli {

Status runRunCommand(const Invocation& in);

}  // namespace velon::cli
