#pragma once
// Running out of descriptors. accept() then fails and the connection stays in the kernel's
// queue until its client gives up; a descriptor kept in reserve makes room to accept it and close
// it at once, so clients hear no at once and the relay does not spin on the failing call.

#include <cstddef>

#include "base/os_handles.h"

namespace velon::relay {

class ReserveDescriptor {
 public:
  ReserveDescriptor();
  // Out of descriptors on listenFd: gives up the reserve, accepts one waiting connection, closes
  // it and takes the reserve again. False when there was nothing to accept or no room was made.
  bool refuseOne(int listenFd);

 private:
  UniqueFd fd_;
};

// How many more descriptors the process may open now (its soft limit less those open).
std::size_t descriptorsLeft();

}  // namespace velon::relay
