// Interoperation with wireguard-go and the Linux kernel's TCP: wireguard-go runs in a network
// namespace of its own with the phone's key, reaches the relay through velon-udp-derp-shim, and
// a kernel TCP client in that namespace exchanges a line with velon-tunnel-endpoint.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/file.h"
#include "base/os_handles.h"
#include "support/child_process.h"
#include "support/key_text.h"
#include "tunnelnet/derp/derpmap.h"
#include "tunnelnet/keys/keys.h"
#include "tunnelnet_endpoint/netns.h"
#include "tunnelnet_endpoint/test_relay.h"

namespace velon::tunnelnet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The command goes through the shell, so redirections in it work; 0 means that it ran and
// succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

void writeText(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes.
  std::ofstream(path) << text << "\n";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Connects from inside the named network namespace with the kernel's TCP, sends a line and
// returns what comes back up to the first line feed.
Result<std::string> kernelExchange(const std::string& netns, std::uint32_t address, std::uint16_t port,
                                   const std::string& line) {
  // Names made by "ip netns add" appear as files under /run/netns; an open descriptor of one is
  // what setns takes.
  UniqueFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
  if (ns.get() < 0) return fail(Error::lastSystemError("open network namespace"));
  // This moves only the calling thread, and nothing here moves it back. Call the function on a
  // thread that does no other work afterwards, or later sockets of that thread open in the wrong
  // namespace.
  if (::setns(ns.get(), CLONE_NEWNET) != 0) return fail(Error::lastSystemError("enter network namespace"));
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail(Error::lastSystemError("socket"));
  // Ten seconds for each blocking call, so a tunnel that passes nothing fails the test instead of
  // hanging it. On Linux the send timeout also bounds connect().
  timeval timeout{10, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Port and address arrive in host byte order and are turned into network order here.
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return fail(Error::lastSystemError("connect"));
  }
  // A partial send counts as failure. MSG_NOSIGNAL makes a connection closed by the peer an error
  // return rather than a SIGPIPE that would end the test program.
  if (::send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return fail(Error::lastSystemError("send"));
  }
  std::string reply;
  char c;
  // Reading one byte at a time stops exactly at the line feed, which stays in the returned text.
  // If the peer closes before sending one, the result is an error, not a partial line.
  while (reply.empty() || reply.back() != '\n') {
    ssize_t n = ::recv(sock.get(), &c, 1, 0);
    if (n <= 0) return fail(n == 0 ? Error("connection closed early") : Error::lastSystemError("recv"));
    reply.push_back(c);
  }
  return reply;
}

// Checks what the host offers, then picks names and a directory of this process for the test. The
// test body creates the network devices; TearDown removes them even when an assertion ended the
// body early.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::insideTestNamespace()) GTEST_SKIP() << testing::kNamespaceSkipReason;
    if (!testsupport::programOnPath("wireguard-go") || !testsupport::programOnPath("wg")) {
      GTEST_SKIP() << "needs the Debian packages wireguard-go and wireguard-tools";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun for wireguard-go";
    // At most five digits, so "vwb" plus the suffix has at most eight characters and fits the 15
    // that Linux allows for an interface name.
    suffix_ = std::to_string(::getpid() % 100000);
    netns_ = "velonwg" + suffix_;
    dir_ = fs::temp_directory_path() / ("velon-interop-" + suffix_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp; an empty name means that nothing was created.
    if (netns_.empty()) return;
    // A network namespace lives on while a process is in it, so the wireguard-go handle goes
    // before the name is deleted. Removing the host end of the veth pair removes the other end
    // too. Errors are discarded because an early failure may have left either one uncreated.
    wireguard_.reset();
    run("ip netns del " + netns_ + " 2>/dev/null");
    run("ip link del vwb" + suffix_ + " 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string suffix_, netns_;
  fs::path dir_;
  std::unique_ptr<testsupport::ChildProcess> wireguard_;
};

TEST_F(Interop, KernelTcpThroughWireguardGoReachesTheEndpoint) {
  // Declared before the child processes, so it is destroyed after the bridge and shim handles that
  // use it.
  auto relay = testing::TestRelay::tls();
  ASSERT_TRUE(relay) << relay.error().text();
  auto bridgeKey = generateNodePrivateKey().value();
  auto phoneKey = generateNodePrivateKey().value();
  auto psk = generatePresharedKey().value();
  writeText(dir_ / "bridge.key", bridgeKey.text());
  writeText(dir_ / "phone.key", phoneKey.text());
  writeText(dir_ / "psk", psk.text());
  writeText(dir_ / "region.json", derp::toWireJson(relay->region));
  // The same two secrets again in the encoding that the wg tool reads; the endpoint and the shim
  // read the text() form.
  writeText(dir_ / "phone.wgkey", testsupport::wireguardKeyText(phoneKey.bytes));
  writeText(dir_ / "psk.wg", testsupport::wireguardKeyText(psk.bytes));

  auto bridge = testsupport::ChildProcess::spawn({VELON_TUNNEL_ENDPOINT_PROGRAM, "--key-file", (dir_ / "bridge.key").string(),
                              "--psk-file", (dir_ / "psk").string(), "--region-file",
                              (dir_ / "region.json").string(), "--echo-port", "4100",
                              phoneKey.publicKey().text()},
                                                   {testsupport::ChildOutput::Capture});
  ASSERT_TRUE(bridge);
  // The endpoint's two lines are read in the order it prints them, each with its own ten-second
  // limit.
  std::string addressLine = bridge->readLine(10s);
  std::string tunnelLine = bridge->readLine(10s);
  ASSERT_TRUE(addressLine.starts_with("address vt1.")) << addressLine;
  ASSERT_TRUE(tunnelLine.starts_with("tunnel-address ")) << tunnelLine;
  // "tunnel-address " is 15 characters long, so the rest of the line is the address alone.
  auto bridgeAddress = parseIpv4(tunnelLine.substr(15));
  ASSERT_TRUE(bridgeAddress);
  // Tunnel addresses follow from public keys, which is also how the phone's address is found
  // further down without asking any program.
  EXPECT_EQ(*bridgeAddress, tunnelAddressFor(bridgeKey.publicKey()));

  // The phone's namespace, joined to ours by a veth pair; the shim listens on our side.
  std::string hostIf = "vwb" + suffix_, nsIf = "vwp" + suffix_;
  std::string nsExec = "ip netns exec " + netns_ + " ";
  // The order matters: the namespace must exist before the interface moves into it, and the inner
  // address is added after the move because an interface loses its addresses when it changes
  // namespace.
  for (const std::string& cmd : {
           "ip netns add " + netns_,
           "ip link add " + hostIf + " type veth peer name " + nsIf,
           "ip link set " + nsIf + " netns " + netns_,
           "ip addr add 10.231.0.1/24 dev " + hostIf,
           "ip link set " + hostIf + " up",
           nsExec + "ip link set lo up",
           nsExec + "ip addr add 10.231.0.2/24 dev " + nsIf,
           nsExec + "ip link set " + nsIf + " up",
       }) {
    ASSERT_EQ(run(cmd), 0) << cmd;
  }
  auto shim = testsupport::ChildProcess::spawn({VELON_UDP_DERP_SHIM_PROGRAM, "--key-file", (dir_ / "phone.key").string(),
                            "--region-file", (dir_ / "region.json").string(), "--peer",
                            bridgeKey.publicKey().text(), "--listen", "10.231.0.1"},
                                                 {testsupport::ChildOutput::Capture});
  ASSERT_TRUE(shim);
  std::string portLine = shim->readLine(10s);
  ASSERT_TRUE(portLine.starts_with("port ")) << portLine;

  // WG_PROCESS_FOREGROUND=1 keeps wireguard-go from putting itself in the background, so the
  // handle refers to the process that really serves wg0.
  wireguard_ = testsupport::ChildProcess::spawn({"ip", "netns", "exec", netns_, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "wg0"});
  ASSERT_TRUE(wireguard_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The interface appears some time after the process starts, and the wg and ip commands below
  // need it.
  while (run(nsExec + "ip link show wg0 >/dev/null 2>&1") != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "wireguard-go did not make wg0";
    std::this_thread::sleep_for(20ms);
  }
  std::string phoneIp = ipv4Text(tunnelAddressFor(phoneKey.publicKey()));
  std::string bridgeIp = ipv4Text(*bridgeAddress);
  // The phone's /32 address brings no route to the bridge, so one is added, after the link is up
  // because the kernel refuses a route over a link that is down. allowed-ips ties the bridge's
  // address to its key. substr(5) drops "port " from the shim's line.
  for (const std::string& cmd : {
           nsExec + "wg set wg0 private-key " + (dir_ / "phone.wgkey").string() + " peer " +
               testsupport::wireguardKeyText(bridgeKey.publicKey().bytes) + " preshared-key " + (dir_ / "psk.wg").string() +
               " endpoint 10.231.0.1:" + portLine.substr(5) + " allowed-ips " + bridgeIp + "/32",
           nsExec + "ip addr add " + phoneIp + "/32 dev wg0",
           nsExec + "ip link set wg0 mtu 1280 up",
           nsExec + "ip route add " + bridgeIp + "/32 dev wg0",
       }) {
    ASSERT_EQ(run(cmd), 0) << cmd;
  }

  // std::launch::async gives the exchange a thread of its own, so the namespace switch does not
  // touch the test's thread.
  auto exchange = std::async(std::launch::async, [&] {
    return kernelExchange(netns_, *bridgeAddress, 4100, "hello from the kernel\n");
  });
  auto reply = exchange.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, "hello from the kernel\n");
}

}  // namespace
}  // namespace velon::tunnelnet

#else

// Keeps the test's name in Windows builds, where it is reported as skipped rather than absent.
TEST(Interop, KernelTcpThroughWireguardGoReachesTheEndpoint) {
  GTEST_SKIP() << "wireguard-go and network namespaces exist only on Linux; the Linux run covers this";
}

#endif
