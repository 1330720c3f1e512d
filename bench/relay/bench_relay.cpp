// Figures of velon-relay beside velon-test-relay, both plain TCP on loopback, each in its own
// process:
//   - packets forwarded per second and MB/s with 100 and with 1,000 client pairs, each pair
//     keeping a bounded number of packets in flight (so nothing is lost below the limits), and
//     the packets lost;
//   - the latency of one forwarded packet (median, 99th percentile) with one pair;
//   - resident memory per connected idle client;
//   - processor time of the relay per forwarded packet.
// Run it inside a private network namespace:
//   unshare --net -- sh -c 'ip link set lo up; build/linux/bench/relay/bench_relay'

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "support/child_process.h"
#include "self_signed.h"
#include "tunnelnet/derp/client_session.h"

namespace {

using namespace velon;
using namespace velon::tunnelnet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPacketSize = 1200;  // a full tunnel packet
// At 1,000 pairs this bounds the load to 16,000 packets, about 19 MB of payload, spread over the
// relay's queues and the socket buffers.
constexpr int kWindow = 16;                // packets in flight per pair
constexpr auto kRunTime = 4s;
constexpr int kLatencySamples = 2000;
constexpr int kIdleClients = 1000;

// The noreturn mark lets a function such as startRelay end in a call to this without a return
// value.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

struct Relay {
  const char* name;
  std::unique_ptr<testsupport::ChildProcess> process;
  std::uint16_t port = 0;
};

// The random suffix gives each run its own directory. A port file left by another run would
// otherwise be taken by startRelay for the port of the new process.
std::string tempDir() {
  std::string dir = "/tmp/bench-relay-" + toHex(*randomBytes(4));
  std::filesystem::create_directories(dir);
  return dir;
}

// Spawns the program and learns its port from portFile, the path that the caller must also have
// passed in argv. The relays are started with port 0, so the number is known only once they have
// written it.
Relay startRelay(const char* name, std::vector<std::string> argv, const std::string& portFile) {
  Relay relay{name, testsupport::ChildProcess::spawn(argv, {.output = testsupport::ChildOutput::Discard}), 0};
  if (!relay.process) die(std::string("could not start ") + name);
  // A file that is missing, empty or without a positive number just means another try 20 ms later,
  // for up to 30 s.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0) {
      relay.port = static_cast<std::uint16_t>(port);
      return relay;
    }
  }
  die(std::string(name) + " did not report its port");
}

// Finds a line such as "VmRSS:   5120 kB" and returns 5120: stol skips the blanks after the colon
// and stops at the unit. Without such a line the result is 0.
long statusKiB(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

// User and system time of the process in seconds.
double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last closing one. For "42 (a b) S 1 ..." the text after it starts
  // at "S", which becomes field 0.
  std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // After the name: state is field 0, utime 11, stime 12.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A logged-in relay client on a non-blocking socket.
struct Client {
  // There is no destructor to close this: closeAll does it, or the function that logged the client
  // in. The Client itself must stay at one address, since peer and the epoll data point to it.
  int fd = -1;
  NodePrivateKey key;
  NodePublicKey publicKey;  // derived once: it costs a scalar multiplication
  std::vector<std::uint8_t> inbox;  // bytes of a frame not yet complete
  std::vector<std::uint8_t> outbox;
  // Packets of a pair in flight are the sender's sent minus its peer's received.
  std::size_t received = 0;
  // Counts packets when they are put into outbox, not when the socket takes them.
  std::size_t sent = 0;
  Client* peer = nullptr;
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect: " + std::string(std::strerror(errno)));
  // Without TCP_NODELAY the kernel could hold back a small write until earlier data is
  // acknowledged, and that wait would show up in the latency figures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Returns a client that the relay has accepted. The socket blocks during the login and is switched
// to non-blocking at the end, which readFrames and flush rely on.
std::unique_ptr<Client> logIn(std::uint16_t port) {
  auto client = std::make_unique<Client>();
  client->key = *generateNodePrivateKey();
  client->publicKey = client->key.publicKey();
  client->fd = connectTo(port);
  derp::ClientSession session(client->key, "127.0.0.1", false);
  std::vector<std::uint8_t> buffer(4096);
  // The session never touches the socket: this loop sends what takeOutput hands over and feeds it
  // what arrives. It serves for the login only; later frames are parsed by readFrames.
  while (!session.loggedIn()) {
    auto out = session.takeOutput();
    if (!out.empty() && ::send(client->fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      die("send login");
    }
    ssize_t n = ::recv(client->fd, buffer.data(), buffer.size(), 0);
    if (n <= 0 || !session.receive(std::span(buffer.data(), static_cast<std::size_t>(n)))) die("log in");
  }
  ::fcntl(client->fd, F_SETFL, ::fcntl(client->fd, F_GETFL) | O_NONBLOCK);
  return client;
}

void closeAll(std::vector<std::unique_ptr<Client>>& clients) {
  for (auto& c : clients) ::close(c->fd);
  clients.clear();
}

// The stamp fills the first 8 bytes of the packet in the machine's own byte order, which is enough
// because the same process reads it back in readFrames.
std::vector<std::uint8_t> packetFrame(const Client& to, std::uint64_t stamp) {
  std::vector<std::uint8_t> packet(kPacketSize, 0x5a);
  std::memcpy(packet.data(), &stamp, sizeof stamp);
  return derp::encodeFrame(derp::FrameType::SendPacket, *derp::addressedPayload(to.publicKey, packet));
}

// Reads what arrived; calls onPacket(first 8 bytes of the packet) for each RecvPacket frame.
template <class OnPacket>
bool readFrames(Client& c, OnPacket onPacket) {
  std::uint8_t buffer[64 * 1024];
  // Reads until the socket is empty. The edge-triggered epoll in throughput reports only new
  // arrivals, so bytes left behind here could wait without another event. The result is true at
  // EAGAIN, and false when the relay closed the connection or recv failed otherwise.
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN;
    c.inbox.insert(c.inbox.end(), buffer, buffer + n);
    // Marks how far inbox has been parsed, so that the handled frames are erased once per read and
    // an incomplete one stays at the front for the next.
    std::size_t used = 0;
    while (c.inbox.size() - used >= 5) {
      const std::uint8_t* h = c.inbox.data() + used;
      // A frame is one type byte, a four-byte big-endian length and the payload. A forwarded
      // packet has length 32 + 1200 = 1232, sent as 0, 0, 4, 208, and takes 1237 bytes in all.
      std::size_t length = static_cast<std::size_t>(h[1]) << 24 | static_cast<std::size_t>(h[2]) << 16 |
                           static_cast<std::size_t>(h[3]) << 8 | h[4];
      if (c.inbox.size() - used < 5 + length) break;
      // The payload starts with a 32-byte key, followed by the packet with its 8-byte stamp.
      // Shorter frames and other types are not reported but are still consumed below.
      if (h[0] == static_cast<std::uint8_t>(derp::FrameType::RecvPacket) && length >= 32 + 8) {
        std::uint64_t stamp = 0;
        std::memcpy(&stamp, h + 5 + 32, sizeof stamp);
        onPacket(stamp);
      }
      used += 5 + length;
    }
    c.inbox.erase(c.inbox.begin(), c.inbox.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

// Sends as much of outbox as the socket takes. A full socket also returns true, with the rest kept
// for a later call, so only an empty outbox tells that everything went out. False means that send
// failed.
bool flush(Client& c) {
  while (!c.outbox.empty()) {
    ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
  }
  return true;
}

struct Throughput {
  double packetsPerSecond = 0;
  double megabytesPerSecond = 0;
  std::size_t lost = 0;
  double cpuMicrosPerPacket = 0;
  long rssPerClientBytes = 0;
};

// Pairs a -> b; every sender keeps kWindow packets in flight until the time is up, then the
// packets still in flight are waited for.
Throughput throughput(Relay& relay, int pairs) {
  long rssBefore = statusKiB(relay.process->pid(), "VmRSS");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2 * pairs; ++i) clients.push_back(logIn(relay.port));
  long rssConnected = statusKiB(relay.process->pid(), "VmRSS");
  // Clients 0 and 1 form the first pair, 2 and 3 the second, and so on. Each points to the other,
  // so an event on either one leads to its partner.
  for (int i = 0; i < pairs; ++i) {
    clients[2 * i]->peer = clients[2 * i + 1].get();
    clients[2 * i + 1]->peer = clients[2 * i].get();
  }
  int epoll = ::epoll_create1(0);
  for (auto& c : clients) {
    epoll_event ev{};
    // Edge-triggered, because a level-triggered EPOLLOUT would fire at every wait while a socket
    // has room. In return, reads and writes must go on until EAGAIN.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c.get();
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
  }
  std::vector<std::uint8_t> frame = packetFrame(*clients[1], 0);
  auto refill = [&](Client& sender) {
    // First means the lower address, not the lower index. The drain test and the final sums use
    // the same comparison, and all three must agree on which client sends.
    if (!sender.peer || &sender > sender.peer) return;  // the first of each pair sends
    // With 20 packets sent and 7 received, 13 are in flight and three more are queued. Only the
    // peer's received count opens the window again.
    while (sender.sent - sender.peer->received < static_cast<std::size_t>(kWindow)) {
      std::vector<std::uint8_t> f = packetFrame(*sender.peer, sender.sent);
      sender.outbox.insert(sender.outbox.end(), f.begin(), f.end());
      ++sender.sent;
    }
    if (!flush(sender)) die("send failed");
  };
  // Read after all logins, so that their key exchanges do not count towards the cost per packet.
  double cpuBefore = cpuSeconds(relay.process->pid());
  double ownCpuBefore = cpuSeconds(static_cast<int>(::getpid()));
  auto start = Clock::now();
  bool sending = true;
  for (auto& c : clients) refill(*c);
  std::vector<epoll_event> events(1024);
  Clock::time_point end{};
  for (;;) {
    // From here on nothing new is queued; the loop only flushes outboxes and reads what is still
    // under way. The end time is valid only once sending is false.
    if (sending && Clock::now() - start >= kRunTime) {
      sending = false;
      end = Clock::now();
    }
    if (!sending) {
      bool drained = std::all_of(clients.begin(), clients.end(), [](const auto& c) {
        return c->peer == nullptr || c.get() > c->peer || c->sent == c->peer->received;
      });
      // A lost packet would keep its pair from ever draining, so the wait is cut off after 10 s
      // and the difference is reported as lost.
      if (drained || Clock::now() - end > 10s) break;
    }
    // The 100 ms timeout lets the time checks above run even when no socket has an event.
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (events[i].events & EPOLLIN) {
        if (!readFrames(c, [&](std::uint64_t) { ++c.received; })) die("relay closed a connection");
        // The packets just counted made room in the window of the sender at the other end. If c is
        // itself the sender, its peer is a receiver and refill returns at once.
        if (sending && c.peer) refill(*c.peer);
      }
      if (events[i].events & EPOLLOUT) {
        // Needed after the sending time too, since frames that did not fit into the socket earlier
        // still wait in outbox.
        if (!flush(c)) die("send failed");
        if (sending) refill(c);
      }
    }
  }
  // The time covers the sending phase only, while packets that arrive during the drain are counted
  // as received, at most kWindow per pair.
  double seconds = std::chrono::duration<double>(end - start).count();
  double cpu = cpuSeconds(relay.process->pid()) - cpuBefore;
  double ownCpu = cpuSeconds(static_cast<int>(::getpid())) - ownCpuBefore;
  std::fprintf(stderr, "  (load generator busy %.0f%% of the run, relay %.0f%%)\n", 100 * ownCpu / seconds, 100 * cpu / seconds);
  std::size_t sent = 0, received = 0;
  for (auto& c : clients) {
    if (c->peer && c.get() < c->peer) {
      sent += c->sent;
      received += c->peer->received;
    }
  }
  ::close(epoll);
  closeAll(clients);
  Throughput out;
  out.packetsPerSecond = static_cast<double>(received) / seconds;
  // Payload bytes only, in decimal megabytes: 100,000 packets per second are 120 MB/s.
  out.megabytesPerSecond = out.packetsPerSecond * kPacketSize / 1e6;
  out.lost = sent - received;
  out.cpuMicrosPerPacket = received ? cpu * 1e6 / static_cast<double>(received) : 0;
  // The rise is in KiB and shared by both ends of each pair: 8,000 KiB over 100 pairs gives 8,000
  // * 1024 / 200 = 40,960 bytes.
  out.rssPerClientBytes = (rssConnected - rssBefore) * 1024 / (2 * pairs);
  return out;
}

struct Latency {
  double medianMicros = 0;
  double p99Micros = 0;
};

// Sends one packet at a time from a to b and waits for it before the next, so no sample includes
// queueing behind another packet of this test.
Latency latency(Relay& relay) {
  auto a = logIn(relay.port);
  auto b = logIn(relay.port);
  std::vector<double> samples;
  for (int i = 0; i < kLatencySamples; ++i) {
    auto f = packetFrame(*b, static_cast<std::uint64_t>(i));
    // The clock starts after the frame is built, which keeps the generator's own preparation out
    // of the sample.
    auto sentAt = Clock::now();
    a->outbox = f;
    while (!a->outbox.empty()) flush(*a);
    bool got = false;
    while (!got) {
      pollfd readable{b->fd, POLLIN, 0};
      ::poll(&readable, 1, 1000);
      // Only the stamp of this round ends the wait; other frames from the relay are read and
      // passed over.
      if (!readFrames(*b, [&](std::uint64_t stamp) { got = got || stamp == static_cast<std::uint64_t>(i); })) die("closed");
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
  }
  ::close(a->fd);
  ::close(b->fd);
  std::sort(samples.begin(), samples.end());
  // With 2,000 sorted samples these are the entries at index 1000 and 1980.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

long idleMemoryPerClient(Relay& relay) {
  long before = statusKiB(relay.process->pid(), "VmRSS");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kIdleClients; ++i) clients.push_back(logIn(relay.port));
  // The last login's answer came after the relay registered it.
  long after = statusKiB(relay.process->pid(), "VmRSS");
  closeAll(clients);
  return (after - before) * 1024 / kIdleClients;
}

// The same over TLS: the relay's memory per idle client with its TLS state.
long idleTlsMemoryPerClient(Relay& relay) {
  // An OpenSSL client context does not verify the server's certificate by default, so the
  // handshake accepts the self-signed one made in main.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  struct TlsClient {
    int fd;
    SSL* ssl;
  };
  // The sockets stay blocking, so SSL_connect, SSL_write and SSL_read wait by themselves. The
  // connections are kept open until the second memory reading.
  std::vector<TlsClient> clients;
  long before = statusKiB(relay.process->pid(), "VmRSS");
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (int i = 0; i < kIdleClients; ++i) {
    TlsClient c{connectTo(relay.port), nullptr};
    c.ssl = SSL_new(ctx.get());
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) die("TLS handshake with the relay");
    derp::ClientSession session(*generateNodePrivateKey(), "127.0.0.1", false);
    while (!session.loggedIn()) {
      auto out = session.takeOutput();
      if (!out.empty() && SSL_write(c.ssl, out.data(), static_cast<int>(out.size())) <= 0) die("TLS write");
      int n = SSL_read(c.ssl, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0 || !session.receive(std::span(buffer.data(), static_cast<std::size_t>(n)))) die("TLS log in");
    }
    clients.push_back(c);
  }
  long after = statusKiB(relay.process->pid(), "VmRSS");
  for (auto& c : clients) {
    // SSL_free does not close a descriptor set with SSL_set_fd, hence the separate close.
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  return (after - before) * 1024 / kIdleClients;
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit up to 16,384 or the hard limit, and never lowers it: 1,024 with a hard
  // limit of 4,096 becomes 4,096, which the check below refuses. This must come before the relays
  // start, because they inherit the limit and need a descriptor per client too.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384));
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 4500) {
    die("needs 4,500 file descriptors (ulimit -n); the hard limit is " + std::to_string(limit.rlim_max));
  }
  std::string dir = tempDir();
  std::string ownPortFile = dir + "/velon-relay.port", testPortFile = dir + "/test-relay.port";
  std::vector<Relay> relays;
  relays.push_back(startRelay("velon-relay",
                              {VELON_RELAY_PROGRAM, "run", "--plain", "--listen", "127.0.0.1", "--port", "0",
                               "--hostname", "127.0.0.1", "--port-file", ownPortFile, "--max-clients", "100000",
                               "--max-clients-per-address", "100000", "--bytes-per-second", "0",
                               "--frames-per-second", "0", "--send-queue-bytes", "4194304"},
                              ownPortFile));
  relays.push_back(startRelay("velon-test-relay",
                              {VELON_TEST_RELAY_PROGRAM, "--plain", "--port", "0", "--port-file", testPortFile},
                              testPortFile));

  {
    std::string tlsPortFile = dir + "/tls-relay.port";
    auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
    if (!pem || !writeFile(dir + "/cert.pem", pem->certificate, 0644) || !writeFile(dir + "/key.pem", pem->privateKey, 0600)) {
      die("make a certificate");
    }
    // This relay lives only in this block and has exited before the plain relays are measured, so
    // it takes no processor time from them.
    Relay tls = startRelay("velon-relay (TLS)",
                           {VELON_RELAY_PROGRAM, "run", "--cert", dir + "/cert.pem", "--key", dir + "/key.pem",
                            "--listen", "127.0.0.1", "--port", "0", "--hostname", "127.0.0.1", "--port-file",
                            tlsPortFile, "--max-clients-per-address", "100000"},
                           tlsPortFile);
    std::printf("%-18s resident memory per idle TLS client (%d clients): %ld bytes\n", tls.name, kIdleClients,
                idleTlsMemoryPerClient(tls));
    tls.process->signal(SIGTERM);
    tls.process->wait();
  }
  // Memory first, while the relays' heaps are fresh.
  for (auto& relay : relays) {
    std::printf("%-18s resident memory per idle client (%d clients): %ld bytes\n", relay.name, kIdleClients,
                idleMemoryPerClient(relay));
  }
  std::printf("relays on loopback, plain TCP, %zu-byte packets, %d in flight per pair, %lld s per run\n",
              kPacketSize, kWindow, static_cast<long long>(kRunTime.count()));
  std::printf("%-18s %6s %14s %10s %8s %14s %16s\n", "relay", "pairs", "packets/s", "MB/s", "lost", "CPU us/packet",
              "RSS/client (B)");
  std::vector<double> rates[2];
  for (int pairs : {100, 1000}) {
    for (std::size_t r = 0; r < relays.size(); ++r) {
      Throughput t = throughput(relays[r], pairs);
      // Filled in the order of the pair counts, so index 0 holds the rate for 100 pairs and index
      // 1 that for 1,000.
      rates[r].push_back(t.packetsPerSecond);
      std::printf("%-18s %6d %14.0f %10.1f %8zu %14.2f %16ld\n", relays[r].name, pairs, t.packetsPerSecond,
                  t.megabytesPerSecond, t.lost, t.cpuMicrosPerPacket, t.rssPerClientBytes);
      std::fflush(stdout);
    }
  }
  for (std::size_t i = 0; i < rates[0].size(); ++i) {
    std::printf("velon-relay / test relay rate with %d pairs: %.1fx\n", i == 0 ? 100 : 1000, rates[0][i] / rates[1][i]);
  }
  for (auto& relay : relays) {
    Latency l = latency(relay);
    std::printf("%-18s one packet: median %.0f us, 99th percentile %.0f us\n", relay.name, l.medianMicros, l.p99Micros);
  }
  // All relays are signalled before the first wait, so they shut down side by side. The directory
  // is removed only after they have exited.
  for (auto& relay : relays) relay.process->signal(SIGTERM);
  for (auto& relay : relays) relay.process->wait();
  std::filesystem::remove_all(dir);
  return 0;
}
