/*
 * Lets tests drive the command line through run with string streams in place of the terminal, then
 * compare status and output. A TempDir gives a test its own folder for as long as the object
 * lives.
 */
#pragma once
// Runs velon-phone in this process and keeps what it printed; a temporary phone folder.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/sha256.h"
#include "phone/cli.h"

namespace velon::phone::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult runPhone(const std::vector<std::string>& args, const Environment& env = {}) {
  std::ostringstream out, err;
  RunResult result;
  result.status = run(args, out, err, env);
  result.out = out.str();
  result.err = err.str();
  return result;
}

class TempDir {
 public:
  TempDir() {
    auto bytes = randomBytes(8);
    // Eight random bytes, 16 hex digits, keep tests that run at once apart.
    path_ = std::filesystem::temp_directory_path() / ("velon-phone-test-" + toHex(*bytes));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error_code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velon::phone::testing
