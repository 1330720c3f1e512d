#pragma once
// The program's own executable, and its copy at the place the service runs it from.

#include <functional>
#include <string>

#include "base/error.h"

namespace velon::service {

// The path of the running executable, as the system reports it.
Result<std::string> runningExecutable();

// Where to copy from; runningExecutable unless a test gives another program.
using ExecutableLocator = std::function<Result<std::string>()>;

// Copies the executable that locate finds to target (through target + ".tmp", permission
// bits 755), creating target's folder. Nothing happens when target already is that file.
Status copyExecutable(const std::string& target, const ExecutableLocator& locate = runningExecutable);

}  // namespace velon::service
