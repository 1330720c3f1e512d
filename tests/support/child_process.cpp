/*
 * Launches programs from argument lists and tracks each by its process id until it is reaped.
 * ChildProcess::spawn hands the id and, for captured output, the read end of a pipe to the object;
 * from then on pid_ above zero means the child is still unreaped. finished(), wait() and the
 * destructor all depend on that mark, so the exit status can be collected just once. The free
 * functions at the end build on this or replace the current process altogether.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace velon::testsupport {

namespace {

using namespace std::chrono_literals;

// A normal exit keeps its code; death by a signal follows the shell's convention, so SIGKILL (9)
// gives 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// posix_spawn's file actions, released on every path.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const ChildOptions& options) {
  if (argv.empty()) return nullptr;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The extra variables come first because getenv() returns the first match: an inherited entry of
  // the same name stays in the list, but behind them.
  std::vector<std::string> environment(options.extraEnvironment);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions actions;
  UniqueFd readEnd, writeEnd;
  if (options.output == ChildOutput::Capture) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // The copy made on descriptor 1 does not inherit close-on-exec, so it outlives the exec while
    // both original pipe ends close. Standard error is left as it was.
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  } else if (options.output == ChildOutput::Discard) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // Only the standard descriptors: a test's own sockets (a port it holds to see the program
  // refused) must not live on in the program, nor in what it leaves running.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), envp.data()) != 0) return nullptr;
  // Our write end closes as this function returns. If it stayed open, readLine() would never see
  // the end of the output after the child exits.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(readEnd)));
}

void ChildProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 10 ms give the program about one second to end by itself before it is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::optional<int> ChildProcess::finished() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
  // Once reaped, the id may be given to another process; -1 keeps signal() and the destructor from
  // touching that one.
  pid_ = -1;
  return statusOf(raw);
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int raw = 0;
  if (waitpid(pid_, &raw, 0) != pid_) return -1;
  pid_ = -1;
  return statusOf(raw);
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each round, so output arriving in pieces cannot stretch the total wait beyond
    // the timeout. Lines already buffered are returned before this check, even with a timeout of
    // zero.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!output_ || left <= 0ms) return {};
    pollfd p{output_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) return {};
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int runProgram(const std::vector<std::string>& argv, ChildOutput output) {
  auto child = ChildProcess::spawn(argv, {output, {}});
  return child ? child->wait() : -1;
}

bool programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string enterOwnNetworkNamespace(int argc, char** argv) {
  const char* inside = std::getenv("VELON_BENCH_NETNS");
  if (inside != nullptr && std::string(inside) == "1") {
    if (runProgram({"ip", "link", "set", "lo", "up"}) != 0) return "set up loopback: ip failed";
    return {};
  }
  // The variable is the marker that sends the second run into the branch above instead of starting
  // unshare again. The path is resolved here because /proc/self/exe names whichever process looks
  // it up, which would be env by then.
  std::vector<std::string> args = {"unshare", "--net", "--", "env", "VELON_BENCH_NETNS=1",
                                   std::filesystem::canonical("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execvp("unshare", raw.data());
  // Reached only when execvp fails, since on success it replaces this process.
  return "start in a network namespace of its own: unshare could not be run (run as root)";
}

}  // namespace velon::testsupport
