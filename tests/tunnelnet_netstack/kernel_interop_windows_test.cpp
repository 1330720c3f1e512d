// The kernel interoperation tests need a Linux TUN device and network namespace.

#include <gtest/gtest.h>

namespace velon::tunnelnet::netstack {
namespace {

TEST(KernelInterop, RunsOnLinuxOnly) {
  GTEST_SKIP() << "interoperation with the Linux kernel's TCP needs a TUN device in a Linux "
                  "network namespace; it runs in the Linux test flavours";
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
