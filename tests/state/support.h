#pragma once
// Small fixtures for the state tests: temporary directories, environment variables restored
// after each test, and a system state directory that is never the machine's real one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velon::state::testing {

// A fresh directory under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The UTF-8 text of path() / name (path() itself when name is empty).
  std::string text(std::string_view name = {}) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable and restores it when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The platform side of ScopedEnv.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Points SystemDirectory() at dir for the lifetime of the object.
class ScopedSystemDirectory {
 public:
  explicit ScopedSystemDirectory(std::string dir);
  ~ScopedSystemDirectory();
  ScopedSystemDirectory(const ScopedSystemDirectory&) = delete;
  ScopedSystemDirectory& operator=(const ScopedSystemDirectory&) = delete;
};

std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, std::string_view text);

// Makes a symbolic link at `at` to target (a folder link when target is a folder); false where
// this account may not make links, which the caller reports as a skip.
bool makeLink(const std::filesystem::path& target, const std::filesystem::path& at);
// Whether anything is at path itself, a dangling link included.
bool entryExists(const std::filesystem::path& path);

}  // namespace velon::state::testing
