#include "service/executable.h"

#include <filesystem>

#include "base/file.h"

namespace velon::service {

namespace {

Error fileSystemError(const std::error_code& ec, const std::string& operation) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) {
    return Error::fromWin32(static_cast<unsigned long>(ec.value()), operation);
  }
#endif
  return Error::fromErrno(ec.value(), operation);
}

}  // namespace

Status copyExecutable(const std::string& target, const ExecutableLocator& locate) {
  std::string located = VELON_TRY_WRAP(locate(), "locate the Velon Companion executable");
  std::error_code ec;
  std::filesystem::path source = std::filesystem::canonical(pathFromUtf8(located), ec);
  if (ec) return wrap(fileSystemError(ec, located), "resolve the Velon Companion executable");

  // Reinstalling from the installed copy: it is already in place.
  std::filesystem::path to = pathFromUtf8(target);
  if (std::filesystem::exists(to, ec) && std::filesystem::equivalent(source, to, ec)) return {};

  VELON_TRY_WRAP(createDirectories(to.parent_path(), 0755), "create service binary directory");
  std::filesystem::path temp = to;
  temp += ".tmp";
  // A temporary file left by a failed run is replaced, even when it is read-only.
  (void)removeEntry(temp);
  VELON_TRY(copyProgramFile(source, temp));
  VELON_TRY_WRAP(setMode(temp, 0755), "set service executable permissions");
  VELON_TRY_WRAP(renameReplace(temp, to), "install service executable");
  return {};
}

}  // namespace velon::service
