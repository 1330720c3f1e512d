#pragma once
// A loopback server run by another user (nobody), in a process of its own: the socket table
// shows a program's own account for the connections it accepts, so a listener made for another
// user but accepted from by the test would not show that user. It answers every request with
// 200 and "{}", and keeps what it was sent. POSIX, as root only.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/os_handles.h"

namespace velon::testsupport {

class ForeignServer {
 public:
  // On 127.0.0.1:port (0: any free port). Fails when this process may not start a program as
  // that user (not root), or the port cannot be had.
  static Result<std::unique_ptr<ForeignServer>> start(uid_t uid, std::uint16_t port = 0);
  ~ForeignServer();
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the server was sent so far.
  std::string received();

 private:
  ForeignServer(pid_t pid, std::uint16_t port, UniqueFd log) : pid_(pid), port_(port), log_(std::move(log)) {}
  pid_t pid_;
  std::uint16_t port_;
  UniqueFd log_;
  std::string received_;
};

}  // namespace velon::testsupport
