// Interoperation with the Linux kernel's TCP: a TUN device inside the test's private network
// namespace carries packets between the kernel and a Stack; kernel sockets talk to it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "sim_network.h"
#include "tunnelnet/netstack/stack.h"

namespace velon::tunnelnet::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::patternBytes;
using testing::readAll;
using testing::readLine;
using testing::text;

const Ipv4Address kKernelAddress(100, 100, 0, 1);
const Ipv4Address kStackAddress(100, 100, 0, 2);
constexpr std::uint16_t kStackPort = 4100;
constexpr std::uint16_t kKernelPort = 4200;

// Owns one file descriptor, with -1 for none, and closes it on destruction. Declaring the move
// operations removes the copies, so two objects cannot end up closing the same descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  // Setting fd_ to -1 makes a second reset, or the destructor after it, do nothing.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

sockaddr_in socketAddress(Ipv4Address address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.value());
  return sa;
}

// Call it straight after the failing call, since a later library call may change errno.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Creates the TUN device, gives it the kernel's address and a /24 route (which covers the
// stack's address), MTU 1280, and brings it up. Returns an error text on failure.
std::string makeTun(UniqueFd& tun) {
  tun = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) return errnoText("open /dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI leaves out the 4-byte packet information prefix, so a read or write on the
  // descriptor carries just one IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The kernel replaces %d with a free number and writes the final name back into ifr, which the
  // requests below reuse to address the device. The structure was zeroed, so the name stays
  // terminated.
  std::strncpy(ifr.ifr_name, "velontest%d", IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return errnoText("TUNSETIFF");
  // Interface settings go through an ordinary socket. It can close on return, because the device
  // lives as long as the TUN descriptor.
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return errnoText("socket");
  auto setAddress = [&](unsigned long request, Ipv4Address a) {
    sockaddr_in sa = socketAddress(a, 0);
    // Address, MTU and flags share one union inside ifreq, so a new request overwrites the
    // previous value while the name stays.
    std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
    return ::ioctl(control.get(), request, &ifr) == 0;
  };
  if (!setAddress(SIOCSIFADDR, kKernelAddress)) return errnoText("SIOCSIFADDR");
  // The netmask belongs to an address, so the address has to be set first.
  if (!setAddress(SIOCSIFNETMASK, Ipv4Address(255, 255, 255, 0))) return errnoText("SIOCSIFNETMASK");
  ifr.ifr_mtu = static_cast<int>(kTunnelMtu);
  if (::ioctl(control.get(), SIOCSIFMTU, &ifr) < 0) return errnoText("SIOCSIFMTU");
  // Fetches the current flags, both to keep them when adding IFF_UP and because the union now
  // holds the MTU.
  if (::ioctl(control.get(), SIOCGIFFLAGS, &ifr) < 0) return errnoText("SIOCGIFFLAGS");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &ifr) < 0) return errnoText("SIOCSIFFLAGS");
  return {};
}

// Gives each test a fresh TUN device with a Stack behind it. Packets from the kernel travel from
// the device through pump into deliver, and packets from the stack go through the output callback
// straight to the device. If SetUp skips, stack_ stays null and pump_ is not started, which
// TearDown allows for.
class KernelInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* netns = std::getenv("VELON_TEST_NETNS");
    if (!netns || std::string(netns) != "1") {
      GTEST_SKIP() << "needs the private network namespace of scripts/test.sh (VELON_TEST_NETNS=1)";
    }
    std::string err = makeTun(tun_);
    if (!err.empty()) GTEST_SKIP() << "cannot create a TUN device here: " << err;
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) FAIL() << errnoText("pipe2");
    stopRead_ = UniqueFd(stopPipe_[0]);
    stopWrite_ = UniqueFd(stopPipe_[1]);

    StackOptions options;
    options.address = kStackAddress;
    options.tcp.timeWait = 100ms;
    // The callback captures the descriptor number, not its owner, so tun_ must stay open for as
    // long as the stack may send.
    int fd = tun_.get();
    options.output = [fd](std::span<const std::uint8_t> packet, const PeerId&) {
      // A full device queue loses the packet like a congested link would.
      (void)!::write(fd, packet.data(), packet.size());
    };
    stack_ = std::move(Stack::create(std::move(options)).value());
    // Started last, because pump uses stack_ and both descriptors without a lock.
    pump_ = std::thread([this] { pump(); });
  }

  // The pump is woken and joined before the stack closes, so no deliver call can run during or
  // after close. Destroying a thread that is still joinable would end the process.
  void TearDown() override {
    if (pump_.joinable()) {
      (void)!::write(stopWrite_.get(), "x", 1);
      pump_.join();
    }
    if (stack_) stack_->close();
  }

  void pump() {
    std::vector<std::uint8_t> buffer(65536);
    // The stop pipe sits in the same poll as the device. As poll has no timeout, a byte in the
    // pipe is what wakes an idle pump.
    pollfd fds[2] = {{tun_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping takes precedence over packets still waiting in the device.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        ssize_t n = ::read(tun_.get(), buffer.data(), buffer.size());
        if (n > 0) stack_->deliver(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      }
    }
  }

  // Declared before stack_, so it is destroyed after it and outlives the output callback.
  UniqueFd tun_;
  // Only receives the result of pipe2; stopRead_ and stopWrite_ own the descriptors.
  int stopPipe_[2] = {-1, -1};
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::unique_ptr<Stack> stack_;
  std::thread pump_;
};

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would kill the test process.
bool sendAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes; nullopt on an error.
std::optional<Bytes> receiveAll(int fd) {
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero means that the peer sent its FIN and everything before it has been read; a reset
    // arrives as an error instead.
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

// Reads one byte at a time so that nothing after the line feed is taken from the stream that
// follows. A failure or early close adds a marker, which makes the caller's comparison fail.
std::string receiveLine(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    if (::recv(fd, &c, 1, 0) != 1) return line + "<error>";
    line.push_back(c);
  }
  return line;
}


void setTimeouts(int fd) {
  // After 20 seconds a blocked call fails, so a stalled connection ends the test instead of
  // hanging it.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

TEST_F(KernelInterop, KernelClientTalksToAStackListener) {
  const Bytes up = patternBytes(1 << 20, 21);
  const Bytes down = patternBytes(1 << 20, 22);
  // Carries the accepted connection from the listen callback to the test's thread. A promise can
  // be set once, which fits the single client here.
  std::promise<std::shared_ptr<Connection>> acceptedPromise;
  ASSERT_TRUE(stack_->listen({{kStackPort, kStackPort}}, [&](std::shared_ptr<Connection> c) {
    acceptedPromise.set_value(std::move(c));
  }));

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client) << errnoText("socket");
  setTimeouts(client.get());
  sockaddr_in to = socketAddress(kStackAddress, kStackPort);
  // Success already shows that the three-way handshake passed through the device and the pump.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errnoText("connect");

  auto future = acceptedPromise.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto server = future.get();
  EXPECT_EQ(server->remoteAddress(), kKernelAddress);
  server->setDeadline(std::chrono::steady_clock::now() + 60s);

  ASSERT_TRUE(sendAll(client.get(), text("hello from the kernel\n")));
  EXPECT_EQ(readLine(*server), "hello from the kernel\n");
  ASSERT_TRUE(server->write(text("hello from the stack\n")));
  EXPECT_EQ(receiveLine(client.get()), "hello from the stack\n");

  // A mebibyte each way at the same time, then FIN from each side.
  auto serverSide = std::async(std::launch::async, [&] {
    // Writing has its own thread so that reading goes on meanwhile. If both ends wrote a mebibyte
    // before reading, full buffers could block them both.
    auto writer = std::async(std::launch::async, [&] {
      EXPECT_TRUE(server->write(down));
      EXPECT_TRUE(server->closeWrite());
    });
    auto got = readAll(*server);
    writer.get();
    return got;
  });
  auto clientWriter = std::async(std::launch::async, [&] {
    EXPECT_TRUE(sendAll(client.get(), up));
    ::shutdown(client.get(), SHUT_WR);
  });
  // Needs the stack's closeWrite to finish, just as the stack's readAll needs the client's
  // SHUT_WR.
  auto atClient = receiveAll(client.get());
  clientWriter.get();
  auto atServer = serverSide.get();
  ASSERT_TRUE(atClient) << errnoText("recv");
  EXPECT_TRUE(*atClient == down) << "kernel got " << atClient->size() << " bytes";
  EXPECT_TRUE(atServer.data == up) << "stack got " << atServer.data.size() << " bytes";
  ASSERT_TRUE(atServer.error);
  // End of file shows that the stream was closed in order, not reset or timed out.
  EXPECT_TRUE(is(*atServer.error, kEndOfFile)) << atServer.error->text();
}

TEST_F(KernelInterop, StackConnectsToAKernelListener) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = socketAddress(kKernelAddress, kKernelPort);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errnoText("bind");
  // The socket must listen before the stack connects, or the kernel would answer with a reset.
  // Connections then queue in the backlog until the other thread accepts them.
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const Bytes up = patternBytes(1 << 20, 23);
  const Bytes down = patternBytes(1 << 20, 24);
  // Plays the kernel's end in its own thread: check the greeting, answer it, then send and receive
  // at once. A null result stands for a failed accept, a wrong greeting or a receive error.
  auto kernelSide = std::async(std::launch::async, [&]() -> std::optional<Bytes> {
    UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return std::nullopt;
    setTimeouts(peer.get());
    if (receiveLine(peer.get()) != "hello kernel\n") return std::nullopt;
    if (!sendAll(peer.get(), text("hello stack\n"))) return std::nullopt;
    auto writer = std::async(std::launch::async, [&] {
      sendAll(peer.get(), down);
      ::shutdown(peer.get(), SHUT_WR);
    });
    auto got = receiveAll(peer.get());
    writer.get();
    return got;
  });

  auto ctx = Context::background().withTimeout(10s);
  auto conn = stack_->connect(ctx, kKernelAddress, kKernelPort);
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->setDeadline(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE((*conn)->write(text("hello kernel\n")));
  EXPECT_EQ(readLine(**conn), "hello stack\n");
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE((*conn)->write(up));
    EXPECT_TRUE((*conn)->closeWrite());
  });
  auto atStack = readAll(**conn);
  writer.get();
  auto atKernel = kernelSide.get();
  ASSERT_TRUE(atKernel) << "the kernel side failed";
  EXPECT_TRUE(*atKernel == up) << "kernel got " << atKernel->size() << " bytes";
  EXPECT_TRUE(atStack.data == down) << "stack got " << atStack.data.size() << " bytes";
  EXPECT_TRUE(is(*atStack.error, kEndOfFile)) << atStack.error->text();
}

TEST_F(KernelInterop, KernelSeesResetForAClosedPort) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  setTimeouts(client.get());
  // Nothing listens on this port of the fresh stack, so the kernel must see its SYN answered by a
  // reset, which it reports as ECONNREFUSED.
  sockaddr_in to = socketAddress(kStackAddress, 4999);
  ASSERT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The same in the other direction: the kernel resets the stack's SYN, and the stack must report
  // a refusal before the 10 seconds are up.
  auto refused = stack_->connect(Context::background().withTimeout(10s), kKernelAddress, 4998);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kConnectionRefused)) << refused.error().text();
}

}  // namespace
}  // namespace velon::tunnelnet::netstack
