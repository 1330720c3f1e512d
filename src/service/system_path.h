#pragma once
// The program folder on the system's PATH, so that a new console finds velon-companion: the
// edit of the PATH text (other entries stay exactly as they are) and, on Windows, the registry
// value it lives in.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::service {

// The longest text Windows gives a program as one environment variable, in UTF-16 units.
inline constexpr std::size_t kMaxEnvironmentValue = 32767;

// The PATH text with folder appended; none when an entry already names it (letter case and a
// final backslash aside).
std::optional<std::string> pathWithFolder(std::string_view path, std::string_view folder);
// The PATH text without any entry that names folder; none when there is none.
std::optional<std::string> pathWithoutFolder(std::string_view path, std::string_view folder);

// The system-wide PATH value as stored (unexpanded) and its registry type.
struct StoredPath {
  std::string value;
  bool expandable = true;  // REG_EXPAND_SZ rather than REG_SZ
};

class SystemPath {
 public:
  virtual ~SystemPath() = default;
  virtual Result<StoredPath> read() = 0;
  // Writes the value and tells running programs that the environment changed.
  virtual Status write(const StoredPath& path) = 0;
};

#ifdef _WIN32
SystemPath& systemPath();
#endif

// Adds folder to the system PATH when it is not there; true when it was added.
Result<bool> addToSystemPath(SystemPath& path, std::string_view folder);
// Removes every entry naming folder; true when one was removed.
Result<bool> removeFromSystemPath(SystemPath& path, std::string_view folder);

}  // namespace velon::service
