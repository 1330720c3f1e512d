#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace velon::platform {

namespace {

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so only one object closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Looks the program up in PATH only; a name with a slash is taken as it is.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries are skipped, so this search never depends on the current
    // directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + program;
      struct stat st{};
      // Directories can carry execute permission too, hence the test for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(Error::fromErrno(ENOENT, "executable file not found in $PATH"));
}

// Owns a spawned process group: kills and reaps it if the caller leaves early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      wait();
    }
  }
  // A negative pid addresses the whole group, whose id is the child's pid because it was spawned
  // with group 0.
  void kill() const { ::kill(-pid_, SIGKILL); }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused; -1 keeps the destructor from signalling it.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> deadline, Collect collect) {
  std::string path = VELON_TRY(lookPath(program));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::lastSystemError("create output pipe"));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  if (collect == Collect::OutputAndError) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Only the three standard descriptors go to the program: one of a library, or made by a
  // thread without close-on-exec, would keep a port or a connection of ours open for as long as
  // the program (or anything it leaves running) lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a kill at the deadline reaches whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);  // these two cannot be reset and need not be
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::fromErrno(rc, "start " + program));
  Child child(pid);
  writeEnd.reset();

  ProcessResult result;
  // A time point and a flag rather than an optional one, which GCC (-O1) takes for read unset.
  const bool bounded = deadline.has_value();
  const auto until = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds::zero());
  char buffer[4096];
  for (;;) {
    int timeoutMs = -1;
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timedOut = true;
        break;
      }
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd pfd{readEnd.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastSystemError("wait for " + program));
    }
    if (n == 0) continue;
    ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::lastSystemError("read output of " + program));
    }
    if (got == 0) break;  // every writer has gone
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (result.timedOut) child.kill();
  int status = child.wait();
  if (!result.timedOut) {
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else {
      result.exitCode = -1;  // ended by a signal
    }
  }
  return result;
}

}  // namespace velon::platform
