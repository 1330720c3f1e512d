// Interoperation with wireguard-go, an independent implementation run as a peer (never read):
// in a private network namespace, wireguard-go drives a TUN interface whose peer is our Device,
// reached over UDP on loopback through a small adaptor in this test. The kernel pings our
// tunnel address (wireguard-go initiates), and we ping the kernel (we initiate).

#include <gtest/gtest.h>

#ifndef _WIN32

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os_handles.h"
#include "support/child_process.h"
#include "support/key_text.h"
#include "tunnelnet/wireguard/device.h"
#include "tunnelnet/wireguard/messages.h"
#include "tunnelnet_wireguard/packets.h"

namespace velon::tunnelnet::wireguard {
namespace {

// A fixed port cannot clash with another program inside the private namespace. transmit() sends to
// it and pump() accepts datagrams from it alone.
constexpr int kWireguardGoPort = 51820;
// Longer than the pings' own -W limits of 10 and 15 s, so a failing ping normally ends by itself
// and reports its status first.
constexpr auto kStepDeadline = std::chrono::seconds(20);

int run(const std::vector<std::string>& args, bool quiet = false) {
  return testsupport::runProgram(args, quiet ? testsupport::ChildOutput::Discard : testsupport::ChildOutput::Inherit);
}

struct IcmpEcho {
  bool request;
  std::uint32_t source;
  std::uint32_t destination;
  std::uint16_t id;
  std::uint16_t sequence;
  std::vector<std::uint8_t> data;
};

// Returns an echo request or reply with its numbers in host order, and nothing for any other
// packet or one with a wrong checksum.
std::optional<IcmpEcho> readIcmpEcho(std::span<const std::uint8_t> p) {
  // 28 bytes are the IPv4 header plus the ICMP header. Insisting on 0x45 rules out header options,
  // so ICMP surely starts at offset 20.
  if (p.size() < 28 || p[0] != 0x45 || p[9] != testing::kIcmp) return std::nullopt;
  auto icmp = p.subspan(20);
  if (icmp[0] != 8 && icmp[0] != 0) return std::nullopt;
  // A sum that includes its own correct checksum comes to 0.
  if (testing::internetChecksum(p.first(20)) != 0 || testing::internetChecksum(icmp) != 0) return std::nullopt;
  return IcmpEcho{icmp[0] == 8, testing::get32(p, 12), testing::get32(p, 16),
                  static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]),
                  static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]),
                  std::vector<std::uint8_t>(icmp.begin() + 8, icmp.end())};
}

// Everything runs on the test's thread: the device receives, retries and answers only while a test
// calls pump(). SetUp leaves wireguard-go configured with our socket as its endpoint, but with no
// session yet.
class WireguardGoInterop : public ::testing::Test {
 protected:
  // The order matters: the namespace comes before any socket or child process, so that they all
  // belong to it, and our port must be known before wireguard-go is told its endpoint.
  void SetUp() override {
    for (const char* tool : {"wireguard-go", "wg", "ip", "ping"}) {
      if (!testsupport::programOnPath(tool)) GTEST_SKIP() << tool << " is not installed (Debian: wireguard-go, wireguard-tools)";
    }
    // Everything below happens in a network namespace of our own, whoever runs the test; its
    // mount namespace keeps wireguard-go's control socket out of the real /run.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "making a private network namespace needs root";
    // Making the mounts private first keeps the tmpfs below from spreading to the parent
    // namespace. If either call fails, the test goes on with the existing /run.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      std::filesystem::create_directories("/run/wireguard");
      ::mount("tmpfs", "/run/wireguard", "tmpfs", 0, "mode=0700");
    }
    // A new network namespace starts with loopback down, and all the UDP traffic here needs it.
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);

    char pattern[] = "/tmp/wg-interop-XXXXXX";
    // mkdtemp writes the final name into the array, so dir_ is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    peerKey_ = generateNodePrivateKey().value();
    peer_ = peerKey_.publicKey();
    // The address follows from the public key, so the device can be asked later which peer it
    // belongs to.
    peerAddress_ = tunnelAddressFor(peer_);
    psk_ = generatePresharedKey().value();
    NodePrivateKey ours = generateNodePrivateKey().value();

    DeviceConfig config;
    config.privateKey = ours;
    config.presharedKey = psk_;
    config.admit = [this](const NodePublicKey& k) { return k == peer_; };
    // Read once here, so a derived fixture has to set it in its constructor.
    config.cookieThreshold = cookieThreshold_;
    device_.emplace(Device::create(std::move(config)).value());
    ownAddress_ = device_->tunnelAddress();

    // Close-on-exec keeps the socket out of the programs started below.
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(socket_.get(), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the kernel picks a free one and getsockname reads it back.
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    ownPort_ = ntohs(local.sin_port);

    // Linux allows 15 characters in an interface name. The remainder keeps this to 8 at most:
    // process 1234567 gives vwg34567.
    ifname_ = "vwg" + std::to_string(::getpid() % 100000);
    // With -f it stays in the foreground, so the handle refers to the process that does the work.
    wireguardGo_ = testsupport::ChildProcess::spawn(
        {"wireguard-go", "-f", ifname_},
        {testsupport::ChildOutput::Inherit, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "WG_PROCESS_FOREGROUND=1"}});
    ASSERT_TRUE(wireguardGo_);
    bool up = false;
    // wg show fails until the control socket answers. The waits add up to 5 s at most, besides the
    // time the wg runs take.
    for (int i = 0; i < 500 && !up; ++i) {
      up = run({"wg", "show", ifname_}, true) == 0;
      if (!up) ::usleep(10'000);
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";

    writeSecret("private", testsupport::wireguardKeyText(peerKey_.bytes));
    writeSecret("psk", testsupport::wireguardKeyText(psk_.bytes));
    // The endpoint lets wireguard-go send the first handshake. The allowed address both selects
    // this peer for outgoing packets and limits the source addresses accepted from it.
    ASSERT_EQ(run({"wg", "set", ifname_, "private-key", dir_ + "/private", "listen-port",
                   std::to_string(kWireguardGoPort), "peer", testsupport::wireguardKeyText(device_->publicKey().bytes), "preshared-key",
                   dir_ + "/psk", "endpoint", "127.0.0.1:" + std::to_string(ownPort_), "allowed-ips",
                   ipv4Text(ownAddress_) + "/32"}),
              0);
    ASSERT_EQ(run({"ip", "address", "add", ipv4Text(peerAddress_) + "/32", "dev", ifname_}), 0);
    ASSERT_EQ(run({"ip", "link", "set", ifname_, "mtu", std::to_string(kTunnelMtu), "up"}), 0);
    // A /32 address brings no route to ours, and the route can be added only once the interface is
    // up.
    ASSERT_EQ(run({"ip", "route", "add", ipv4Text(ownAddress_) + "/32", "dev", ifname_}), 0);
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no directory has been made yet.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void writeSecret(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before wg
    // reads it.
    std::ofstream(path) << text << "\n";
    ::chmod(path.c_str(), 0600);
  }

  // A failed assertion here leaves only this function; the caller goes on. A datagram that cannot
  // be sent is treated like a lost one.
  void transmit(const DeviceOutput& out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kWireguardGoPort);
    for (const auto& m : out.messages) {
      ASSERT_EQ(m.to, peer_);
      ::sendto(socket_.get(), m.bytes.data(), m.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // One round of the adaptor: a datagram in (or a timeout), timers, answers to echo requests.
  void pump() {
    auto now = Clock::now();
    int waitMs = 50;
    if (auto next = device_->nextTick()) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
      // A timer already due gives 0, since a negative timeout would make poll wait forever. One
      // due in 5 s gives 50, so that the caller's loop soon checks its deadline again.
      waitMs = static_cast<int>(std::clamp<long long>(until, 0, 50));
    }
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) > 0) {
      // Larger than any UDP datagram, so none is cut short.
      std::vector<std::uint8_t> buffer(70000);
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
      if (n > 0 && ntohs(from.sin_port) == kWireguardGoPort) {
        buffer.resize(static_cast<std::size_t>(n));
        // The peer is named by the adaptor, not found from the datagram. The clock is read again
        // because poll may have waited.
        DeviceOutput out = device_->handleMessage(peer_, buffer, Clock::now());
        transmit(out);
        for (const auto& packet : out.packets) answer(packet);
      }
    }
    // Runs every round, with or without a datagram, since handshake retries depend on it.
    transmit(device_->tick(Clock::now()));
  }

  // Replies are kept for the test to examine, requests to our address are answered through the
  // tunnel, and other packets are ignored.
  void answer(const TunnelPacket& packet) {
    auto echo = readIcmpEcho(packet.bytes);
    if (!echo) return;
    if (!echo->request) {
      repliesReceived_.push_back(*echo);
      return;
    }
    if (echo->destination != ownAddress_) return;
    ++requestsAnswered_;
    // The addresses swap while id, sequence and data return unchanged, which ping needs to match a
    // reply to its request.
    auto reply = testing::icmpEcho(ownAddress_, echo->source, false, echo->id, echo->sequence, echo->data);
    auto out = device_->sendPacket(peer_, reply, Clock::now());
    ASSERT_TRUE(out) << out.error().text();
    transmit(*out);
  }

  std::size_t cookieThreshold_ = DeviceConfig::kDefaultCookieThreshold;
  std::string dir_;
  std::string ifname_;
  NodePrivateKey peerKey_;
  NodePublicKey peer_;
  std::uint32_t peerAddress_ = 0;
  PresharedKey psk_;
  std::optional<Device> device_;
  std::uint32_t ownAddress_ = 0;
  UniqueFd socket_;
  int ownPort_ = 0;
  std::unique_ptr<testsupport::ChildProcess> wireguardGo_;
  int requestsAnswered_ = 0;
  std::vector<IcmpEcho> repliesReceived_;
};

TEST_F(WireguardGoInterop, KernelPingsUsThenWePingTheKernel) {
  // wireguard-go initiates: the kernel's echo requests reach us through the tunnel, our replies
  // go back through it. A 1000-byte payload makes full-size, padded messages.
  auto ping = testsupport::ChildProcess::spawn({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-s", "1000", "-W", "10", ipv4Text(ownAddress_)});
  ASSERT_TRUE(ping);
  std::optional<int> status;
  auto deadline = Clock::now() + kStepDeadline;
  while (!(status = ping->finished()) && Clock::now() < deadline) pump();
  ASSERT_TRUE(status) << "ping did not finish";
  EXPECT_EQ(*status, 0) << "the kernel got no echo replies through the tunnel";
  EXPECT_GE(requestsAnswered_, 3);
  EXPECT_EQ(device_->peerForAddress(peerAddress_), peer_);

  // Now we start afresh as the initiator: our echo request waits for our handshake.
  device_->disconnect(peer_);
  std::vector<std::uint8_t> data(56, 0x5a);
  auto request = testing::icmpEcho(ownAddress_, peerAddress_, true, 0x7777, 1, data);
  auto out = device_->sendPacket(peer_, request, Clock::now());
  ASSERT_TRUE(out) << out.error().text();
  // The one message is the initiation; the echo request itself waits in the device until the
  // handshake completes.
  ASSERT_EQ(out->messages.size(), 1u);
  EXPECT_EQ(out->messages[0].bytes.size(), kInitiationSize);
  transmit(*out);
  deadline = Clock::now() + kStepDeadline;
  while (repliesReceived_.empty() && Clock::now() < deadline) pump();
  // Exactly one, so a reply delivered twice would fail as well.
  ASSERT_EQ(repliesReceived_.size(), 1u) << "no echo reply from the kernel";
  EXPECT_EQ(repliesReceived_[0].source, peerAddress_);
  EXPECT_EQ(repliesReceived_[0].id, 0x7777);
  EXPECT_EQ(repliesReceived_[0].data, data);
  auto stats = device_->stats();
  // One session started by wireguard-go and one by us; disconnecting does not reset the counters.
  EXPECT_EQ(stats.sessionsEstablished, 2u);
  for (std::size_t i = 0; i < stats.dropped.size(); ++i) EXPECT_EQ(stats.dropped[i], 0u) << "drop reason " << i;
}

// The constructor runs before SetUp builds the device, so the zero threshold is in force from the
// first initiation.
class WireguardGoInteropUnderLoad : public WireguardGoInterop {
 protected:
  WireguardGoInteropUnderLoad() { cookieThreshold_ = 0; }
};

TEST_F(WireguardGoInteropUnderLoad, WireguardGoRetriesWithTheCookieWeSent) {
  // Every initiation without a valid mac2 gets a cookie reply; wireguard-go's retransmission
  // (after its 5 s rekey timeout) must carry the mac2 made with that cookie.
  auto ping = testsupport::ChildProcess::spawn({"ping", "-n", "-q", "-c", "1", "-W", "15", ipv4Text(ownAddress_)});
  ASSERT_TRUE(ping);
  std::optional<int> status;
  auto deadline = Clock::now() + kStepDeadline;
  while (!(status = ping->finished()) && Clock::now() < deadline) pump();
  ASSERT_TRUE(status) << "ping did not finish";
  EXPECT_EQ(*status, 0);
  auto stats = device_->stats();
  EXPECT_GE(stats.cookieRepliesSent, 1u);
  // The initiation answered with a cookie makes no session; only the retry does.
  EXPECT_EQ(stats.sessionsEstablished, 1u);
  EXPECT_EQ(stats.droppedFor(Drop::Unauthentic), 0u);
}

}  // namespace
}  // namespace velon::tunnelnet::wireguard

#else

// Keeps the test's name in the results as skipped, not absent.
TEST(WireguardGoInterop, KernelPingsUsThenWePingTheKernel) {
  GTEST_SKIP() << "wireguard-go, TUN devices and network namespaces exist on the Linux build only";
}

#endif
