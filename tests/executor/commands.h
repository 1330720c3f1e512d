#pragma once
// Tunnel commands as the executor receives them, for the executor tests.

#include <string>

#include "protocol/command.h"

namespace velon::executor::testsupport {

inline protocol::Command command(std::string action, protocol::Target target) {
  protocol::Command c;
  c.action = std::move(action);
  c.target = std::move(target);
  return c;
}

}  // namespace velon::executor::testsupport
