#pragma once
// The program's own executable, and its copy at the place the service runs it from.

#include <filesystem>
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

// The copy step of copyExecutable: the regular file `from` into a new or truncated file `to`
// (permission bits 755), each failure in its own words: "open the Velon Companion executable",
// "create service executable", "copy service executable", "close service executable".
Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velon::service
