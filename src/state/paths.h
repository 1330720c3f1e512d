#pragma once
// Paths travel as UTF-8 text through the component and become std::filesystem::path only at
// the file calls, so that non-ASCII directories survive on Windows too.

#include <string>
#include <string_view>

#include "base/file.h"

namespace velon::state {

inline std::filesystem::path toPath(std::string_view utf8) { return pathFromUtf8(utf8); }
inline std::string pathText(const std::filesystem::path& path) { return pathToUtf8(path); }

// The entry `name` inside the directory `dir`, as text.
inline std::string joinPath(std::string_view dir, std::string_view name) {
  return pathText(toPath(dir) / toPath(name));
}

}  // namespace velon::state
