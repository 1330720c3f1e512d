/*
 * Forks a child that drops to the given user, listens on loopback and serves one connection at a
 * time. Two pipes link it to the test: one carries the bound port back a single time, the other a
 * copy of the request bytes. start() returns only after the port has arrived, so a client may
 * connect at once, and received() gathers the copied bytes whenever it is called.
 */
#include "support/foreign_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velon::testsupport {

namespace {

// The server itself, in the child after fork: only system calls, as a child of a threaded
// process may use. Ends by itself after a minute at most.
[[noreturn]] void serve(uid_t uid, std::uint16_t wanted, int report, int log) {
  ::alarm(60);
  // Groups go first and the user last: once the user id is given up, the process no longer has the
  // right to change the others. The uid serves as the group id too.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(wanted);
  int on = 1;
  if (listener >= 0) ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(3);
  }
  // getsockname has overwritten address, so this is the real port even when wanted was 0.
  std::uint16_t port = ntohs(address.sin_port);
  // Sent only after listen() has succeeded, so a reported port already takes connections.
  if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
  ::close(report);
  static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    char buffer[4096];
    std::size_t seen = 0;
    char tail[4] = {};
    ssize_t n = 0;
    // Until the end of the request's headers, or the client goes.
    while ((n = ::read(connection, buffer, sizeof buffer)) > 0) {
      (void)!::write(log, buffer, static_cast<std::size_t>(n));
      // Keeps the last four bytes across reads, so a blank line split as "\r\n" and "\r\n" between
      // two reads is still found.
      for (ssize_t i = 0; i < n; ++i) {
        std::memmove(tail, tail + 1, 3);
        tail[3] = buffer[i];
        ++seen;
      }
      if (seen >= 4 && std::memcmp(tail, "\r\n\r\n", 4) == 0) {
        (void)!::write(connection, kAnswer, sizeof kAnswer - 1);
        break;
      }
    }
    ::close(connection);
  }
}

}  // namespace

Result<std::unique_ptr<ForeignServer>> ForeignServer::start(uid_t uid, std::uint16_t wanted) {
  if (::geteuid() != 0) return fail("a server of another user can only be started as root");
  int reportPipe[2], logPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return fail(Error::lastSystemError("create pipe"));
  UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
  if (::pipe2(logPipe, O_CLOEXEC) != 0) return fail(Error::lastSystemError("create pipe"));
  UniqueFd logRead(logPipe[0]), logWrite(logPipe[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::lastSystemError("fork"));
  if (pid == 0) serve(uid, wanted, reportWrite.get(), logWrite.get());
  // With our copies closed, a child that exits before reporting ends the pipe: poll wakes, read
  // gets 0 bytes, and start() fails without waiting out the 10 seconds.
  reportWrite.reset();
  logWrite.reset();
  // Created before the wait so that the failure return below also kills and reaps the child
  // through the destructor.
  auto server = std::unique_ptr<ForeignServer>(new ForeignServer(pid, 0, std::move(logRead)));
  pollfd ready{reportRead.get(), POLLIN, 0};
  std::uint16_t port = 0;
  if (::poll(&ready, 1, 10000) != 1 || ::read(reportRead.get(), &port, sizeof port) != sizeof port) {
    return fail("the server of another user did not start within 10 s (its port may be taken)");
  }
  server->port_ = port;
  ::fcntl(server->log_.get(), F_SETFL, O_NONBLOCK);
  return server;
}

// The read end is non-blocking, so the loop stops when the pipe is empty; earlier bytes stay in
// received_ and are returned again.
std::string ForeignServer::received() {
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(log_.get(), buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<std::size_t>(n));
  return received_;
}

ForeignServer::~ForeignServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace velon::testsupport
