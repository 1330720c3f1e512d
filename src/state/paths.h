#pragma once
// Paths travel as UTF-8 text through the component; std::filesystem::path is only built at
// the file calls, so that non-ASCII directories survive on Windows too.

#include <filesystem>
#include <string>
#include <string_view>

namespace velon::state {

inline std::filesystem::path toPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string pathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The file `name` inside the directory `dir`, as text.
inline std::string joinPath(std::string_view dir, std::string_view name) {
  return pathText(toPath(dir) / toPath(name));
}

}  // namespace velon::state
