#include "service/system_path.h"

#include <algorithm>
#include <vector>

#include "base/file.h"

namespace velon::service {

namespace {

std::vector<std::string_view> entries(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(';', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string comparable(std::string_view entry) {
  // Quotes are allowed around an entry of PATH; white space around it is a typing slip.
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '"')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '"')) entry.remove_suffix(1);
  while (!entry.empty() && (entry.back() == '\\' || entry.back() == '/')) entry.remove_suffix(1);
  std::string out(entry);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '\\' : c; });
  return out;
}

bool names(std::string_view entry, std::string_view folder) {
  std::string e = comparable(entry);
  return !e.empty() && e == comparable(folder);
}

}  // namespace

std::optional<std::string> pathWithFolder(std::string_view path, std::string_view folder) {
  for (std::string_view e : entries(path)) {
    if (names(e, folder)) return std::nullopt;
  }
  std::string out(path);
  if (!out.empty() && out.back() != ';') out += ';';
  out += folder;
  return out;
}

std::optional<std::string> pathWithoutFolder(std::string_view path, std::string_view folder) {
  std::string out;
  bool removed = false, first = true;
  for (std::string_view e : entries(path)) {
    if (names(e, folder)) {
      removed = true;
      continue;
    }
    if (!first) out += ';';
    out += e;
    first = false;
  }
  if (!removed) return std::nullopt;
  return out;
}

Result<bool> addToSystemPath(SystemPath& path, std::string_view folder) {
  StoredPath stored = VELON_TRY_WRAP(path.read(), "read the system PATH");
  auto added = pathWithFolder(stored.value, folder);
  if (!added) return false;
  // A longer PATH would be cut where programs read it: the folder would not be found anyway,
  // and the entries after the cut would be lost to every program.
  if (widen(*added).size() > kMaxEnvironmentValue) {
    return fail("the system PATH would be longer than the " + std::to_string(kMaxEnvironmentValue) +
                " characters Windows allows");
  }
  stored.value = std::move(*added);
  VELON_TRY_WRAP(path.write(stored), "change the system PATH");
  return true;
}

Result<bool> removeFromSystemPath(SystemPath& path, std::string_view folder) {
  StoredPath stored = VELON_TRY_WRAP(path.read(), "read the system PATH");
  auto removed = pathWithoutFolder(stored.value, folder);
  if (!removed) return false;
  stored.value = std::move(*removed);
  VELON_TRY_WRAP(path.write(stored), "change the system PATH");
  return true;
}

}  // namespace velon::service
