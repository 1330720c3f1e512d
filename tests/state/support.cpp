/*
 * Gives the state tests resources that clean up after themselves. Constructors change the
 * machine's state (a directory, a variable, the system directory override) and destructors undo
 * it, so objects on one variable must end in reverse order. Failures to create or write become
 * test failures, not exceptions.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "state/directories.h"
#include "state/environment.h"

namespace velon::state::testing {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("velon-state-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      // Set only on success, so after a failure path_ stays empty and the destructor removes
      // nothing. A name already taken gives false without an error, and the loop tries the next
      // counter.
      path_ = candidate;
      return;
    }
    if (ec) {
      ADD_FAILURE() << "cannot create a temporary directory: " << ec.message();
      return;
    }
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests leave read-only bits and tight permissions behind; open them up before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::text(std::string_view name) const {
  if (name.empty()) return pathToUtf8(path_);
  return pathToUtf8(path_ / pathFromUtf8(name));
}

// name_ is declared before old_, so the lookup reads the stored name; the old value is saved
// before setEnv replaces it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(lookupEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

ScopedSystemDirectory::ScopedSystemDirectory(std::string dir) {
  overrideSystemDirectory(std::move(dir));
}

// Clears the override rather than bringing back an earlier one, so these objects do not nest.
ScopedSystemDirectory::~ScopedSystemDirectory() { overrideSystemDirectory(std::nullopt); }

// A file that cannot be opened reads as empty text.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace velon::state::testing
