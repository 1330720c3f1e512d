#pragma once
// Processor time of processes and threads from /proc, for the relay benchmarks (Linux only).

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velon::bench {

// User plus system seconds from a /proc/.../stat file; 0 when it cannot be read.
inline double cpuSecondsOf(const std::string& statFile) {
  std::ifstream stat(statFile);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpuSeconds(int pid) { return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace velon::bench
