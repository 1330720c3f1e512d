#pragma once
// Outside programs that tests drive (wireguard-go, wg, ip, ping, our own tools): started with
// posix_spawnp, stopped (SIGTERM, then SIGKILL) and reaped when their owner goes. POSIX only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os_handles.h"

namespace velon::testsupport {

enum class ChildOutput {
  Inherit,  // standard output and error go where ours go
  Discard,  // both to /dev/null
  Capture,  // standard output into a pipe that readLine() reads
};

struct ChildOptions {
  ChildOutput output = ChildOutput::Inherit;
  std::vector<std::string> extraEnvironment;  // "NAME=value", set on top of ours
};

class ChildProcess {
 public:
  // Null when the program could not be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const ChildOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // Sends the signal (SIGINT for a Ctrl+C) while the program runs.
  void signal(int number);

  // The exit status once the program has ended (128 + signal when a signal ended it).
  std::optional<int> finished();
  int wait();

  // The next line of captured output without its line feed; empty after the timeout or at the end.
  std::string readLine(std::chrono::milliseconds timeout);

 private:
  ChildProcess(int pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
  int pid_;
  UniqueFd output_;
  std::string buffered_;
};

// Runs a program to its end: its exit status, or -1 when it could not be started.
int runProgram(const std::vector<std::string>& argv, ChildOutput output = ChildOutput::Inherit);

// Whether a program of that name is on PATH.
bool programOnPath(const std::string& name);

// Runs this program again with the same arguments inside a network namespace of its own
// (unshare --net, VELON_BENCH_NETNS=1) and brings its loopback up there: a benchmark with fixed
// ports never runs among this machine's interfaces. Returns only inside the namespace; outside it,
// only with the reason it could not get there.
std::string enterOwnNetworkNamespace(int argc, char** argv);

}  // namespace velon::testsupport
