// Figures of velon-relay on loopback, the relay pinned to 1, 2 and 4 cores in one run (taskset;
// its --threads follows the cores it may run on), the load made on other cores:
//   - packets forwarded per second (plain TCP, 1,200-byte packets, pairs keeping a bounded
//     number in flight so that nothing is lost below the limits), and the ratio to N x one core;
//   - TLS logins per second (handshake, upgrade and relay login, from many clients at once);
//   - during a storm of 10,000 TLS logins: the forwarding latency of connected pairs (median,
//     99th percentile) beside the same without the storm; resident memory per idle TLS client
//     once they are all in; resident memory once they have gone and the relay has trimmed;
//   - one pair's latency and the memory per idle plain client, beside velon-test-relay.
// It starts itself again in a network namespace of its own. Options: --cores 1,2,4
// --pairs 1000 --seconds 4 --storm 10000 --skip-packets --skip-logins --skip-storm --skip-one-pair.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cpu_seconds.h"
#include "core/login.h"
#include "server/openssl_x25519.h"
#include "base/random.h"
#include "base/sha256.h"
#include "self_signed.h"
#include "support/child_process.h"
#include "tunnelnet/derp/client_session.h"

namespace {

using namespace velon;
using namespace velon::tunnelnet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPacketSize = 1200;  // a full tunnel packet
// The in-flight bound is counted in packets: 16 of 1,200 bytes are 19,200 bytes per pair, far
// below the 4,194,304-byte send queue that velonRelay() asks for. A much larger --window moves the
// run towards that queue size, where packets can be lost.
int kWindow = 16;  // packets in flight per pair (--window)
constexpr int kLatencyPairs = 10;
constexpr int kIdleClients = 1000;
// figures() connects to port 9470 by a literal of its own, so a new port here has to be put there
// as well. One relay at a time can hold this address, which is why a relay is stopped and waited
// for before the next one that uses it starts.
constexpr const char* kFiguresAddress = "127.0.0.1:9470";  // a namespace of its own: no one else's port

// storm is the number of logins, storm_ says whether that part runs at all. The first entry of
// cores is the baseline of the "vs 1xN" columns, and the largest entry decides how many cores are
// set aside for the relay.
struct Settings {
  std::vector<int> cores = {1, 2, 4};
  int pairs = 1000;
  std::chrono::seconds runTime{4};
  int storm = 10'000;
  bool storm_ = true;
  bool packets = true;
  bool logins = true;
  bool onePair = true;
};

// Load threads call this too: std::exit ends the whole program, since a run with a failed
// connection yields no usable figure. The noreturn mark lets functions such as startRelay() end in
// die() without a return value.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

// The cores this process may use, in order: the relay takes the first ones, the load the rest.
std::vector<int> ownCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  // The numbers come out ascending but may have gaps: a process allowed on cores 2, 3 and 6 gets
  // {2, 3, 6}. Callers slice this list by position, so position 0 need not be core 0.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

// Joins the numbers in the form taskset -c reads: {0, 1, 3} becomes "0,1,3", and an empty list an
// empty string.
std::string coreList(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Acts on the calling thread alone. Threads and child processes it starts afterwards inherit the
// setting, so main() widens it again after its single-core measurement.
void pinTo(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Owns the relay process. The port stays 0 until startRelay() has read the real one from the port
// file.
struct Relay {
  std::string name;
  std::unique_ptr<testsupport::ChildProcess> process;
  std::uint16_t port = 0;
};

std::string tempDir() {
  std::string dir = "/tmp/bench-relay-" + toHex(*randomBytes(4));
  std::filesystem::create_directories(dir);
  return dir;
}

// The relays are started with port 0 and report the port they got through a file. Successive
// relays use the same path, so the old file has to go first: otherwise the loop below could read
// the port of a relay that has already ended.
Relay startRelay(std::string name, std::vector<std::string> argv, const std::string& portFile) {
  std::filesystem::remove(portFile);
  Relay relay{std::move(name), testsupport::ChildProcess::spawn(argv, {.output = testsupport::ChildOutput::Discard}), 0};
  if (!relay.process) die("could not start " + relay.name);
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(portFile);
    int port = 0;
    // A file that is absent or still empty fails the extraction, and the loop looks again 20 ms
    // later, for up to 30 seconds.
    if (in >> port && port > 0) {
      relay.port = static_cast<std::uint16_t>(port);
      return relay;
    }
  }
  die(relay.name + " did not report its port");
}

// Waiting for the exit matters as much as the signal: the fixed figures address and the relay's
// cores must be free before the next relay is started.
void stopRelay(Relay& relay) {
  relay.process->signal(SIGTERM);
  relay.process->wait();
}

// As root, the relay and the load run at a higher priority than the machine's other work, so
// that what else runs on the relay's cores does not take their time (the relay's own threads keep
// their priorities relative to each other). The figures say whether it was so.
bool raisedPriority = false;

// Builds the command line from the inside out: taskset with the relay first, then nice in front of
// it, then the words of a profiling wrapper in front of both. taskset and nice replace themselves
// with the program they run, so without a wrapper the child's pid is the relay's own, which the
// /proc readings rely on. The per-address client limit is as high as the total one because the
// load comes from few loopback addresses.
std::vector<std::string> velonRelay(const std::vector<int>& cores, const std::string& dir, bool tls) {
  std::vector<std::string> argv = {"taskset", "-c", coreList(cores), VELON_RELAY_PROGRAM, "run",
                                   "--listen", "127.0.0.1", "--port", "0", "--hostname", "127.0.0.1",
                                   "--port-file", dir + "/relay.port", "--metrics-listen", kFiguresAddress,
                                   "--max-clients", "100000", "--max-clients-per-address", "100000",
                                   "--connections-per-second", "0", "--connections-per-second-per-address", "0",
                                   "--bytes-per-second", "0", "--frames-per-second", "0",
                                   "--send-queue-bytes", "4194304", "--memory-budget-bytes", "1073741824"};
  if (tls) {
    argv.insert(argv.end(), {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"});
  } else {
    argv.push_back("--plain");
  }
  if (raisedPriority) argv.insert(argv.begin(), {"nice", "-n", "-10"});
  // For a profile: VELON_BENCH_RELAY_WRAPPER="perf record -g -o relay.perf --" runs the relay under it.
  if (const char* wrapper = std::getenv("VELON_BENCH_RELAY_WRAPPER")) {
    std::vector<std::string> words;
    // Splits at single spaces and has no notion of quotes. In "perf  record" the second space is
    // found at position 0, adds no word and is skipped, which leaves {"perf", "record"}.
    for (std::string_view rest = wrapper; !rest.empty();) {
      std::size_t space = rest.find(' ');
      if (space != 0) words.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    argv.insert(argv.begin(), words.begin(), words.end());
  }
  return argv;
}

// Reads one field of /proc/<pid>/status: for "VmRSS:   5120 kB" the result is 5120, as stol skips
// the blanks and stops at the unit. The colon in the comparison keeps a name from matching a
// longer one. A missing process or field gives 0.
long statusKiB(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

int connectTo(std::uint16_t port, std::uint32_t source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  if (source != 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("connect: " + std::string(std::strerror(errno)));
  // With Nagle's algorithm on, a small frame could be held back until earlier data is
  // acknowledged, and that wait would be measured as the relay's latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A linger time of zero makes close send a reset instead of the normal shutdown. The socket then
// skips TIME_WAIT, so thousands of short logins per second do not use up the local ports. Data not
// yet sent is dropped, so call it when nothing more has to arrive.
void closeHard(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// The figures the relay serves as JSON on its own listener.
std::string figures() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9470);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the listener does not accept the connection, which figure() turns into -1.
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET /metrics.json HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[8192];
    // Reads until the relay ends the connection. The HTTP status line and headers stay in the
    // text, which does no harm because figure() searches for a quoted name.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Finds the first "name": in the text and reads the number after it. For clients the offset is 7 +
// 3 = 10 characters: the name, its two quotes and the colon. An unknown name or an unreachable
// listener gives -1.
long figure(const std::string& name) {
  std::string text = figures();
  std::size_t at = text.find("\"" + name + "\":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 3);
}

// Polls until the figure equals the value exactly; one that is passed between two looks 50 ms
// apart is not noticed. False means that the time ran out, and the caller decides whether that
// matters.
bool waitForFigure(const std::string& name, long value, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (figure(name) == value) return true;
  }
  return false;
}

// --- packets per second -------------------------------------------------------------------

struct Client {
  int fd = -1;
  NodePrivateKey key;
  NodePublicKey publicKey;
  // Bytes received but not yet forming a whole frame; readFrames() takes complete frames off the
  // front.
  std::vector<std::uint8_t> inbox;
  // Bytes the socket has not taken yet; flush() sends them as far as the socket allows.
  std::vector<std::uint8_t> outbox;
  std::atomic<std::size_t> received{0};  // read by the main thread while the run goes on
  // Has no lock or atomic: the load thread that owns the pair changes it, and the main thread
  // reads it after joining that thread.
  std::size_t sent = 0;
  // Does not own the other client. The pointer stays valid because throughput() keeps both in
  // unique_ptrs until the run is over.
  Client* peer = nullptr;
  bool sender = false;
};

// Logs in over plain TCP with blocking calls, the session object producing the bytes to send and
// judging those received. The socket is switched to non-blocking just before it is returned,
// because flush() and readFrames() take EAGAIN as their signal to stop, while the login loop needs
// recv to wait.
std::unique_ptr<Client> logIn(std::uint16_t port, std::uint32_t source = 0) {
  auto client = std::make_unique<Client>();
  client->key = *generateNodePrivateKey();
  client->publicKey = client->key.publicKey();
  client->fd = connectTo(port, source);
  derp::ClientSession session(client->key, "127.0.0.1", false);
  std::vector<std::uint8_t> buffer(4096);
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

// Puts the stamp in the first 8 bytes of the packet in this machine's byte order. The same program
// reads it back with memcpy in readFrames() and awaitPacket(), so no conversion is needed. The
// rest is filler that brings the packet to its full size.
std::vector<std::uint8_t> packetFrame(const NodePublicKey& to, std::uint64_t stamp) {
  std::vector<std::uint8_t> packet(kPacketSize, 0x5a);
  std::memcpy(packet.data(), &stamp, sizeof stamp);
  return derp::encodeFrame(derp::FrameType::SendPacket, *derp::addressedPayload(to, packet));
}

// Reads what arrived; calls onPacket(first 8 bytes of the packet) for each RecvPacket frame.
template <class OnPacket>
bool readFrames(Client& c, OnPacket onPacket) {
  std::uint8_t buffer[64 * 1024];
  // Keeps receiving until EAGAIN. The load uses edge-triggered epoll, which does not report data
  // left unread in the socket again, so stopping earlier could stall a pair. False means that the
  // relay closed the connection or that recv failed.
  for (;;) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN;
    c.inbox.insert(c.inbox.end(), buffer, buffer + n);
    std::size_t used = 0;
    // A frame is one type byte, a four-byte big-endian length and the payload. Length bytes 00 00
    // 04 D0 are 1,232: a 32-byte key and a 1,200-byte packet, 1,237 bytes with the header. An
    // incomplete frame ends the loop and waits in the inbox for the next read.
    while (c.inbox.size() - used >= 5) {
      const std::uint8_t* h = c.inbox.data() + used;
      std::size_t length = static_cast<std::size_t>(h[1]) << 24 | static_cast<std::size_t>(h[2]) << 16 |
                           static_cast<std::size_t>(h[3]) << 8 | h[4];
      if (c.inbox.size() - used < 5 + length) break;
      // The payload of a received packet starts with a 32-byte key, with the packet behind it.
      // Requiring 40 bytes keeps the 8-byte stamp read inside the frame.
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

// True means no error, not that everything went out: when the socket is full the rest stays in the
// outbox, and the caller flushes again, in the load on EPOLLOUT. False means that the connection
// failed.
bool flush(Client& c) {
  while (!c.outbox.empty()) {
    ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
  }
  return true;
}

using bench::cpuSeconds;
using bench::cpuSecondsOf;

// Processor time of each thread of a process.
std::vector<std::pair<std::string, double>> threadSeconds(int pid) {
  // Each entry is a thread id with its processor seconds so far; threadLoad() matches two such
  // lists by id. If the process has gone, the error code keeps the iterator from throwing and the
  // list is empty.
  std::vector<std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out.emplace_back(entry.path().filename().string(), cpuSecondsOf(entry.path().string() + "/stat"));
  }
  return out;
}

// How long the threads of a process have waited for a core while ready to run, in all: other
// work on its cores (or more of its own threads than cores) takes that time from it.
double runQueueSeconds(int pid) {
  // The first two numbers in schedstat are nanoseconds run and nanoseconds spent waiting to run,
  // hence the division by 1e9. The sum covers threads alive at this moment, so callers take the
  // difference of two readings around a run.
  double waited = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    double ran = 0, waiting = 0;
    if (in >> ran >> waiting) waited += waiting / 1e9;
  }
  return waited;
}

// The machine's load average over the last minute, as the figures' context.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// How busy each of the relay's threads was, busiest first, in per cent of one core.
std::string threadLoad(const std::vector<std::pair<std::string, double>>& before,
                       const std::vector<std::pair<std::string, double>>& after, double seconds) {
  std::vector<double> busy;
  for (const auto& [id, t] : after) {
    double start = 0;
    // A thread missing from the first list keeps a start of 0, so its whole time counts towards
    // the run. One that went from 1.0 s to 3.0 s during a 4-second run shows as 50%.
    for (const auto& [id0, t0] : before) start = id0 == id ? t0 : start;
    busy.push_back(100 * (t - start) / seconds);
  }
  std::sort(busy.rbegin(), busy.rend());
  std::string out;
  for (double b : busy) out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(b)) + "%";
  return out;
}

struct Throughput {
  double packetsPerSecond = 0;
  std::size_t lost = 0;
  double relayCores = 0;  // the relay's processor time over the run's time
  double loadCores = 0;   // this program's
};

// Pairs a -> b spread over the load threads; every sender keeps kWindow packets in flight
// until the time is up, then the packets still in flight are waited for.
Throughput throughput(Relay& relay, int pairs, std::chrono::seconds runTime, const std::vector<int>& loadCores) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2 * pairs; ++i) clients.push_back(logIn(relay.port, (127u << 24) | static_cast<std::uint32_t>(2 + i % 200)));
  // Clients at even positions send and the odd one behind each receives. The load threads below
  // rely on this layout to find both ends of pair i at 2i and 2i + 1.
  for (int i = 0; i < pairs; ++i) {
    clients[2 * i]->peer = clients[2 * i + 1].get();
    clients[2 * i + 1]->peer = clients[2 * i].get();
    clients[2 * i]->sender = true;
  }
  // One load thread per load core, but no more than there are pairs, since a thread without a pair
  // would have nothing to do.
  std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(loadCores.size(), static_cast<std::size_t>(pairs)));
  std::atomic<bool> sending{true};
  // The extra place is the main thread's: the clock and the processor readings start once the load
  // threads have registered their sockets and are ready to send.
  std::barrier start(static_cast<std::ptrdiff_t>(threads + 1));
  std::vector<std::thread> load;
  for (std::size_t t = 0; t < threads; ++t) {
    load.emplace_back([&, t] {
      pinTo({loadCores[t]});
      int epoll = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Client*> mine;
      // Thread t takes pairs t, t + threads, t + 2 * threads and so on, always with both ends. As
      // one thread handles sender and receiver, their buffers and the sent count need no lock.
      for (std::size_t i = t; i < static_cast<std::size_t>(pairs); i += threads) {
        for (Client* c : {clients[2 * i].get(), clients[2 * i + 1].get()}) {
          mine.push_back(c);
          epoll_event ev{};
          // Edge-triggered: an event comes when a socket becomes readable or writable, not for as
          // long as it is. That is why readFrames() and flush() each go on until EAGAIN or until
          // they have nothing left.
          ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
          ev.data.ptr = c;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
        }
      }
      // Tops a sender up to its window. With a window of 16, 40 packets sent and 30 received by
      // the peer, 10 are in flight and 6 more are queued. Called with a receiving client it does
      // nothing, so the event loop can pass either end of a pair.
      auto refill = [&](Client& sender) {
        if (!sender.sender) return;
        while (sender.sent - sender.peer->received < static_cast<std::size_t>(kWindow)) {
          std::vector<std::uint8_t> f = packetFrame(sender.peer->publicKey, sender.sent);
          sender.outbox.insert(sender.outbox.end(), f.begin(), f.end());
          ++sender.sent;
        }
        if (!flush(sender)) die("send failed");
      };
      start.arrive_and_wait();
      for (Client* c : mine) refill(*c);
      std::vector<epoll_event> events(512);
      Clock::time_point stoppedAt{};
      for (;;) {
        bool now = sending.load(std::memory_order_relaxed);
        // Once the main thread has ended the run there are no more refills. The thread goes on
        // receiving until its senders' packets have arrived or ten seconds have passed; what is
        // missing by then is reported as lost.
        if (!now) {
          if (stoppedAt == Clock::time_point{}) stoppedAt = Clock::now();
          bool drained = std::all_of(mine.begin(), mine.end(),
                                     [](const Client* c) { return !c->sender || c->sent == c->peer->received; });
          if (drained || Clock::now() - stoppedAt > 10s) break;
        }
        // The 50 ms limit lets the thread notice the end of the run, and that its packets have
        // drained, even when no socket has an event.
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int i = 0; i < n; ++i) {
          Client& c = *static_cast<Client*>(events[i].data.ptr);
          if (events[i].events & EPOLLIN) {
            if (!readFrames(c, [&](std::uint64_t) { c.received.fetch_add(1, std::memory_order_relaxed); })) {
              die("relay closed a connection");
            }
            // A packet that arrived here makes room in the window of the peer, so it is the peer
            // that gets refilled, not this client.
            if (now) refill(*c.peer);
          }
          if (events[i].events & EPOLLOUT) {
            if (!flush(c)) die("send failed");
            if (now) refill(c);
          }
        }
      }
      ::close(epoll);
    });
  }
  start.arrive_and_wait();
  double cpuBefore = cpuSeconds(relay.process->pid());
  double ownBefore = cpuSeconds(static_cast<int>(::getpid()));
  auto threadsBefore = threadSeconds(relay.process->pid());
  auto begun = Clock::now();
  std::this_thread::sleep_for(runTime);
  // Counted at the moment the senders stop: what arrived during the run.
  std::size_t received = 0;
  sending = false;
  auto ended = Clock::now();
  double cpu = cpuSeconds(relay.process->pid()) - cpuBefore;
  double own = cpuSeconds(static_cast<int>(::getpid())) - ownBefore;
  std::fprintf(stderr, "  (packets: %ld clients moved to their peers' threads; the relay's threads busy %s)\n",
               figure("client_moves"),
               threadLoad(threadsBefore, threadSeconds(relay.process->pid()),
                          std::chrono::duration<double>(Clock::now() - begun).count())
                   .c_str());
  for (auto& c : clients) {
    if (!c->sender) received += c->received;
  }
  // The join has to come before the sums below: the threads are still receiving the last packets,
  // and sent may not be read while they run.
  for (auto& thread : load) thread.join();
  std::size_t sent = 0, arrived = 0;
  for (auto& c : clients) {
    if (c->sender) {
      sent += c->sent;
      arrived += c->peer->received;
    }
  }
  for (auto& c : clients) ::close(c->fd);
  double seconds = std::chrono::duration<double>(ended - begun).count();
  return {static_cast<double>(received) / seconds, sent - arrived, cpu / seconds, own / seconds};
}

// --- TLS logins ----------------------------------------------------------------------------

// Logins ready to send: the upgrade (fast start: no 101 answer) and a sealed ClientInfo, for a
// pool of keys that the load uses over and over.
struct LoginPool {
  std::vector<std::vector<std::uint8_t>> requests;

  // Sealing is done here, ahead of the load, so a login in the timed part costs the client no box
  // encryption. The requests are sealed to one relay's public key, so a relay with another key
  // needs a pool of its own. Upgrade and ClientInfo share one buffer and go out in a single TLS
  // write.
  LoginPool(const NodePublicKey& relayKey, std::size_t size) {
    std::string head = "GET /derp HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: DERP\r\nConnection: Upgrade\r\nDerp-Fast-Start: 1\r\n\r\n";
    for (std::size_t i = 0; i < size; ++i) {
      auto key = *generateNodePrivateKey();
      std::vector<std::uint8_t> request(head.begin(), head.end());
      derp::appendFrame(request, derp::FrameType::ClientInfo, *derp::sealClientInfo(key, relayKey, derp::kClientInfoJson));
      requests.push_back(std::move(request));
    }
  }
};

// The relay's key, from the first frame it sends after a fast-start upgrade.
NodePublicKey relayKeyOf(std::uint16_t port, SSL_CTX* ctx) {
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("TLS handshake with the relay");
  std::string head = "GET /derp HTTP/1.1\r\nUpgrade: DERP\r\nDerp-Fast-Start: 1\r\n\r\n";
  SSL_write(ssl, head.data(), static_cast<int>(head.size()));
  // Five bytes of header and 40 of payload. A fast-start upgrade gets no HTTP answer, so the first
  // bytes read already belong to this frame. SSL_read may return less than asked for, hence the
  // loop, which never reads past the 45th byte.
  std::uint8_t frame[45];
  int got = 0;
  while (got < 45) {
    int n = SSL_read(ssl, frame + got, 45 - got);
    if (n <= 0) die("read the relay's key");
    got += n;
  }
  SSL_free(ssl);
  closeHard(fd);
  auto key = derp::parseServerKey(std::span(frame + 5, 40));
  if (!key) die("the relay's key frame");
  return *key;
}

// What a phone's TLS stack offers: TLS 1.3 with an X25519 key share, one round trip. (This
// machine's OpenSSL configuration offers P-384 first; the relay answers that with a retry for
// X25519, which made every login of the load two round trips and two key shares on both sides.)
SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The relay presents a certificate that main() has just signed itself, so there is no chain of
  // issuers to check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) die("set the clients' TLS groups");
  return ctx;
}

// Until the frame `type` has arrived in `in` (frames from the relay, read after the handshake).
bool hasFrame(const std::vector<std::uint8_t>& in, derp::FrameType type) {
  // Walks from frame to frame by their lengths, so the buffer must begin at a frame boundary and
  // keep the bytes from there on. A frame counts once its whole payload has arrived; a partial one
  // at the end makes the caller read more.
  for (std::size_t at = 0; in.size() - at >= 5;) {
    std::size_t length = static_cast<std::size_t>(in[at + 1]) << 24 | static_cast<std::size_t>(in[at + 2]) << 16 |
                         static_cast<std::size_t>(in[at + 3]) << 8 | in[at + 4];
    if (in.size() - at < 5 + length) break;
    if (in[at] == static_cast<std::uint8_t>(type)) return true;
    at += 5 + length;
  }
  return false;
}

// One TLS login to its ServerInfo; the socket stays open (its descriptor is returned) or not.
int tlsLogin(std::uint16_t port, SSL_CTX* ctx, const std::vector<std::uint8_t>& request, std::uint32_t source,
             SSL** keep) {
  int fd = connectTo(port, source);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("TLS handshake with the relay");
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) die("TLS write");
  // ServerKey, then ServerInfo.
  std::vector<std::uint8_t> in;
  std::uint8_t buffer[4096];
  while (!hasFrame(in, derp::FrameType::ServerInfo)) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) die("the relay ended a login");
    in.insert(in.end(), buffer, buffer + n);
  }
  // With keep set, the caller takes over both the TLS object and the socket and must release each:
  // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it. Without keep
  // both are released here and -1 is returned.
  if (keep != nullptr) {
    *keep = ssl;
    return fd;
  }
  SSL_free(ssl);
  closeHard(fd);
  return -1;
}

// CLOCK_MONOTONIC is one clock for all processes of the machine, so the parent can pass these
// values on a command line and its children can compare their own readings with them.
std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double ownCpuSeconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The login load: one process of this program per load core (--login-load), each with one TLS
// context, its own login requests and a few logins in flight on non-blocking sockets, so that
// no lock of OpenSSL's is shared between cores and a client costs one handshake and nothing
// else. Each counts the logins it finished within a window of the monotonic clock that all of
// them and the relay's measurement share, and its own processor time within it.
struct LoginSlot {
  // The stages run in this order and none is repeated: the TCP connection, the TLS handshake, then
  // the wait for the relay's answer to the login request.
  enum class Stage { Connecting, Handshake, Answer };
  int fd = -1;
  SSL* ssl = nullptr;
  Stage stage = Stage::Connecting;
  // The epoll events registered for this socket; 0 means that it is not in the set yet, by which
  // watch() chooses between adding and modifying.
  std::uint32_t interest = 0;
  // Nanoseconds of the monotonic clock at the start of each stage; their differences give the
  // three times per login that are printed.
  std::int64_t startedAt = 0, connectedAt = 0, handshakeAt = 0;
  std::vector<std::uint8_t> in;
};

// Runs inFlight logins side by side in one thread, each in a slot that starts a new login as soon
// as its last one is done. fromNs and toNs bound the counting, not the load, which starts before
// the window and runs on a little after it. The result goes to standard output for
// loginsPerSecond() to read.
int loginLoad(std::uint16_t port, int core, int inFlight, std::uint32_t source, std::int64_t fromNs,
              std::int64_t toNs) {
  pinTo({core});
  SSL_CTX* ctx = clientContext();
  // With 12 logins in flight the pool holds 48 requests, used in turn, so a key comes round again
  // after the 47 others have been sent.
  LoginPool pool(relayKeyOf(port, ctx), static_cast<std::size_t>(inFlight) * 4);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // epoll keeps pointers to these slots, so the vector must not grow or move after this line.
  std::vector<LoginSlot> slots(static_cast<std::size_t>(inFlight));
  std::size_t next = 0, counted = 0;
  auto watch = [&](LoginSlot& slot, std::uint32_t events) {
    if (slot.interest == events) return;
    epoll_event e{events, {.ptr = &slot}};
    ::epoll_ctl(epoll, slot.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, slot.fd, &e);
    slot.interest = events;
  };
  // Starts a new login in a slot. Resetting it forgets the old descriptor and TLS object, so both
  // must have been released before. It also sets interest back to 0, which makes watch() add the
  // new socket to the epoll set.
  auto begin = [&](LoginSlot& slot) {
    slot = LoginSlot{};
    slot.startedAt = monotonicNs();
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (slot.fd < 0) die("socket: " + std::string(std::strerror(errno)));
    // Used for two options. IP_BIND_ADDRESS_NO_PORT puts off the choice of a local port from bind
    // to connect, where the kernel also knows the destination and can share ports more freely
    // between the many connections.
    int one = 1;
    ::setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    ::bind(slot.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket EINPROGRESS is the normal answer. The connection's outcome shows
    // later, when the socket becomes writable, and step() then asks for it.
    if (::connect(slot.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      die("connect: " + std::string(std::strerror(errno)));
    }
    watch(slot, EPOLLOUT);
  };
  // Takes the slot's login as far as it goes now; true once its ServerInfo has arrived.
  auto step = [&](LoginSlot& slot) -> bool {
    // The stages fall through: a slot whose connection has just come up goes straight on to its
    // handshake, and from there to the request, in the same call. It returns when OpenSSL has to
    // wait for the socket.
    if (slot.stage == LoginSlot::Stage::Connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) die("connect: " + std::string(std::strerror(error)));
      slot.connectedAt = monotonicNs();
      slot.ssl = SSL_new(ctx);
      SSL_set_fd(slot.ssl, slot.fd);
      SSL_set_connect_state(slot.ssl);
      slot.stage = LoginSlot::Stage::Handshake;
    }
    if (slot.stage == LoginSlot::Stage::Handshake) {
      int r = SSL_do_handshake(slot.ssl);
      if (r != 1) {
        int error = SSL_get_error(slot.ssl, r);
        // These two errors mean that the handshake is unfinished and say what it waits for; the
        // slot is watched for just that, so that epoll does not keep waking the loop for a socket
        // that is merely writable.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) die("TLS handshake with the relay");
        watch(slot, error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return false;
      }
      slot.handshakeAt = monotonicNs();
      const std::vector<std::uint8_t>& request = pool.requests[next++ % pool.requests.size()];
      if (SSL_write(slot.ssl, request.data(), static_cast<int>(request.size())) <= 0) die("TLS write");
      slot.stage = LoginSlot::Stage::Answer;
      watch(slot, EPOLLIN);
    }
    std::uint8_t buffer[4096];
    // Reads until OpenSSL asks for more input or the answer is complete. One TLS record can hold
    // more than a single call returns, and epoll knows nothing of bytes that OpenSSL has already
    // taken from the socket.
    for (;;) {
      int n = SSL_read(slot.ssl, buffer, sizeof buffer);
      if (n <= 0) {
        if (SSL_get_error(slot.ssl, n) == SSL_ERROR_WANT_READ) return false;
        die("the relay ended a login");
      }
      slot.in.insert(slot.in.end(), buffer, buffer + n);
      if (hasFrame(slot.in, derp::FrameType::ServerInfo)) return true;
    }
  };
  for (auto& slot : slots) begin(slot);
  std::vector<epoll_event> events(256);
  double cpuFrom = 0, cpuTo = 0;
  bool started = false, ended = false;
  std::int64_t stages[3] = {0, 0, 0};
  // Runs 300 ms past the window. epoll_wait returns after 20 ms at the latest, so the second
  // processor reading is taken soon after toNs, and the load does not fall away just as the parent
  // takes its closing readings.
  for (std::int64_t now = monotonicNs(); now < toNs + 300'000'000; now = monotonicNs()) {
    if (!started && now >= fromNs) {
      started = true;
      cpuFrom = ownCpuSeconds();
    }
    if (!ended && now >= toNs) {
      ended = true;
      cpuTo = ownCpuSeconds();
    }
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      LoginSlot& slot = *static_cast<LoginSlot*>(events[i].data.ptr);
      if (!step(slot)) continue;
      std::int64_t doneAt = monotonicNs();
      // A login belongs to the window by the time it ends: one begun before fromNs counts if it
      // finishes inside, and one that finishes at toNs or later does not.
      if (doneAt >= fromNs && doneAt < toNs) {
        ++counted;
        stages[0] += slot.connectedAt - slot.startedAt;
        stages[1] += slot.handshakeAt - slot.connectedAt;
        stages[2] += doneAt - slot.handshakeAt;
      }
      SSL_free(slot.ssl);
      closeHard(slot.fd);  // also leaves the epoll set
      begin(slot);
    }
  }
  // One line of five numbers: logins, processor seconds and the mean microseconds of the three
  // stages. loginsPerSecond() reads it with sscanf and insists on all five, so both formats must
  // change together. The maximum with 1 avoids dividing by zero when no login was counted.
  std::printf("%zu %.6f %.0f %.0f %.0f\n", counted, cpuTo - cpuFrom, stages[0] / 1e3 / std::max<std::size_t>(counted, 1),
              stages[1] / 1e3 / std::max<std::size_t>(counted, 1), stages[2] / 1e3 / std::max<std::size_t>(counted, 1));
  return 0;
}

// The relay's login threads are the ones running below its own priority (in the order they
// started); `change` is called with each once all of them have lowered it.
void withLoginThreads(int pid, std::size_t loginThreads, const std::function<void(int tid, int base)>& change) {
  auto niceOf = [](const std::string& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last closing one.
    std::size_t close = text.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 17 && fields >> field;) ++i;  // state is the first; nice the 17th
    return std::atoi(field.c_str());
  };
  int base = niceOf("/proc/" + std::to_string(pid) + "/stat");
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::vector<int> lowered;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      if (niceOf(entry.path().string() + "/stat") > base) lowered.push_back(std::stoi(entry.path().filename().string()));
    }
    // Some login threads may not have lowered their priority yet, so a short list means looking
    // again in 10 ms instead of changing a part of them.
    if (lowered.size() < loginThreads) continue;
    std::sort(lowered.begin(), lowered.end());
    for (int tid : lowered) change(tid, base);
    return;
  }
  die("the relay's login threads did not lower their priority");
}

// How the relay's login threads run in a login measurement: as it starts them, at its forwarding
// threads' priority, or each on a core of its own (set from here: the relay does not pin them).
enum class LoginThreads { Shipped, AsForwarding, OneCoreEach };

// Expects as many login threads as the relay has cores; with fewer, withLoginThreads() ends the
// program after ten seconds. It must run before the measurement starts, since it changes how the
// relay's threads are scheduled.
void arrangeLoginThreads(Relay& relay, LoginThreads how, const std::vector<int>& cores) {
  if (how == LoginThreads::Shipped) return;
  std::size_t next = 0;
  withLoginThreads(relay.process->pid(), cores.size(), [&](int tid, int base) {
    if (how == LoginThreads::AsForwarding) {
      // On Linux PRIO_PROCESS with a thread id changes that one thread. Going back to the relay's
      // base value is a raise in priority, which the system may refuse without the needed rights.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), base) != 0) die("raise a login thread's priority");
      return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cores[next++ % cores.size()], &set);
    if (::sched_setaffinity(tid, sizeof set, &set) != 0) die("pin a login thread");
  });
}

// Cores and microseconds per login describe the same processor time in two ways: 2 busy cores at
// 4,000 logins per second are 500 us per login.
struct LoginRate {
  double perSecond = 0;
  double relayCores = 0;
  double relayMicros = 0;   // relay processor time per login
  double clientCores = 0;
  double clientMicros = 0;  // the load's processor time per login
  double stageMicros[3] = {0, 0, 0};  // a login's mean wall time to connect, for its handshake, for the answer
  double relayWaited = 0;             // cores' worth of the relay's threads waiting for a core
};

int loginsInFlightPerProcess = 12;  // --logins-in-flight

LoginRate loginsPerSecond(Relay& relay, std::chrono::seconds runTime, const std::vector<int>& loadCores) {
  // Starting, making their requests and warming up take the load well under this.
  std::int64_t from = monotonicNs() + 1'500'000'000;
  std::int64_t to = from + std::chrono::duration_cast<std::chrono::nanoseconds>(runTime).count();
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::unique_ptr<testsupport::ChildProcess>> load;
  for (std::size_t i = 0; i < loadCores.size(); ++i) {
    // Load process i connects from 127.0.2.(i + 1), so each one has a range of local ports of its
    // own.
    std::uint32_t source = (127u << 24) | (2u << 8) | static_cast<std::uint32_t>(i + 1);
    // With the program name these are eight arguments, which main() checks for and reads in this
    // order. All children get the same start and end, so their counts can simply be added up.
    load.push_back(testsupport::ChildProcess::spawn(
        {self, "--login-load", std::to_string(relay.port), std::to_string(loadCores[i]),
         std::to_string(loginsInFlightPerProcess), std::to_string(source), std::to_string(from), std::to_string(to)},
        {.output = testsupport::ChildOutput::Capture}));
    if (!load.back()) die("start the login load");
  }
  auto sleepUntil = [](std::int64_t ns) {
    std::int64_t left = ns - monotonicNs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
  };
  sleepUntil(from);
  double relayBefore = cpuSeconds(relay.process->pid());
  double waitedBefore = runQueueSeconds(relay.process->pid());
  auto threadsBefore = threadSeconds(relay.process->pid());
  sleepUntil(to);
  double relayCpu = cpuSeconds(relay.process->pid()) - relayBefore;
  double relayWaited = runQueueSeconds(relay.process->pid()) - waitedBefore;
  double seconds = static_cast<double>(to - from) / 1e9;
  std::fprintf(stderr, "  (logins: the relay's threads busy %s)\n",
               threadLoad(threadsBefore, threadSeconds(relay.process->pid()), seconds).c_str());
  std::size_t logins = 0;
  double clientCpu = 0, stageSums[3] = {0, 0, 0};
  for (auto& child : load) {
    std::string line = child->readLine(30s);
    std::size_t count = 0;
    double cpu = 0, stage[3] = {0, 0, 0};
    if (std::sscanf(line.c_str(), "%zu %lf %lf %lf %lf", &count, &cpu, &stage[0], &stage[1], &stage[2]) != 5) {
      die("the login load said \"" + line + "\"");
    }
    logins += count;
    clientCpu += cpu;
    // Each child reports means, so they are weighted by its logins before adding: 100 logins at 10
    // us and 300 at 20 us make 7,000 / 400 = 17.5 us, not 15.
    for (int i = 0; i < 3; ++i) stageSums[i] += stage[i] * static_cast<double>(count);
    if (child->wait() != 0) die("the login load failed");
  }
  if (logins == 0) die("no logins");
  LoginRate rate{static_cast<double>(logins) / seconds, relayCpu / seconds,
                 1e6 * relayCpu / static_cast<double>(logins), clientCpu / seconds,
                 1e6 * clientCpu / static_cast<double>(logins)};
  for (int i = 0; i < 3; ++i) rate.stageMicros[i] = stageSums[i] / static_cast<double>(logins);
  rate.relayWaited = relayWaited / seconds;
  return rate;
}

// --- the storm -----------------------------------------------------------------------------

// A pair over TLS that the latency probe sends through, one packet at a time.
struct TlsPeer {
  int fd = -1;
  SSL* ssl = nullptr;
  NodePrivateKey key;
  NodePublicKey publicKey;
  std::vector<std::uint8_t> inbox;
};

TlsPeer tlsPeer(std::uint16_t port, SSL_CTX* ctx) {
  TlsPeer peer;
  peer.key = *generateNodePrivateKey();
  peer.publicKey = peer.key.publicKey();
  peer.fd = connectTo(port);
  peer.ssl = SSL_new(ctx);
  SSL_set_fd(peer.ssl, peer.fd);
  if (SSL_connect(peer.ssl) != 1) die("TLS handshake with the relay");
  derp::ClientSession session(peer.key, "127.0.0.1", false);
  std::vector<std::uint8_t> buffer(4096);
  while (!session.loggedIn()) {
    auto out = session.takeOutput();
    if (!out.empty() && SSL_write(peer.ssl, out.data(), static_cast<int>(out.size())) <= 0) die("TLS write");
    int n = SSL_read(peer.ssl, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0 || !session.receive(std::span(buffer.data(), static_cast<std::size_t>(n)))) die("TLS log in");
  }
  // Output the session still holds once it is logged in has to go out before the first packet, as
  // the session object ends with this function.
  auto out = session.takeOutput();
  if (!out.empty()) SSL_write(peer.ssl, out.data(), static_cast<int>(out.size()));
  return peer;
}

// Waits for the packet stamped `stamp` on b.
void awaitPacket(TlsPeer& b, std::uint64_t stamp) {
  std::uint8_t buffer[16 * 1024];
  for (;;) {
    // The inbox is searched before reading, because an earlier read may have brought the frame
    // already, and SSL_read would then block waiting for data that nobody sends.
    std::size_t used = 0;
    bool found = false;
    while (b.inbox.size() - used >= 5) {
      const std::uint8_t* h = b.inbox.data() + used;
      std::size_t length = static_cast<std::size_t>(h[1]) << 24 | static_cast<std::size_t>(h[2]) << 16 |
                           static_cast<std::size_t>(h[3]) << 8 | h[4];
      if (b.inbox.size() - used < 5 + length) break;
      if (h[0] == static_cast<std::uint8_t>(derp::FrameType::RecvPacket) && length >= 40) {
        std::uint64_t got = 0;
        std::memcpy(&got, h + 5 + 32, sizeof got);
        // Scanning goes on after a match so that all complete frames leave the inbox. Packets with
        // another stamp are dropped.
        found = found || got == stamp;
      }
      used += 5 + length;
    }
    b.inbox.erase(b.inbox.begin(), b.inbox.begin() + static_cast<std::ptrdiff_t>(used));
    if (found) return;
    int n = SSL_read(b.ssl, buffer, sizeof buffer);
    if (n <= 0) die("a latency pair's connection ended");
    b.inbox.insert(b.inbox.end(), buffer, buffer + n);
  }
}

struct Percentiles {
  double median = 0;
  double p99 = 0;
  std::size_t samples = 0;
};

// Sorts a copy and picks by position: of 1,000 samples, the median is at index 500 and the 99th
// percentile at index 990. No samples give zeros, which avoids indexing an empty list.
Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.size()};
}

// Latency pairs send one packet at a time (about one a millisecond each) until told to stop.
class LatencyProbe {
 public:
  LatencyProbe(std::uint16_t port, SSL_CTX* ctx, const std::vector<int>& cores) {
    // All pairs are logged in before the first thread starts: the threads hold references into
    // this vector, and growing it later would move the elements under them.
    for (int i = 0; i < kLatencyPairs; ++i) pairs_.push_back({tlsPeer(port, ctx), tlsPeer(port, ctx)});
    for (int i = 0; i < kLatencyPairs; ++i) {
      // The core list is copied into the thread, as the caller's vector need not live as long as
      // the probe does.
      threads_.emplace_back([this, i, cores] {
        pinTo(cores);
        auto& [a, b] = pairs_[static_cast<std::size_t>(i)];
        for (std::uint64_t stamp = 1; !stop_.load(); ++stamp) {
          std::vector<std::uint8_t> f = packetFrame(b.publicKey, stamp);
          auto sentAt = Clock::now();
          if (SSL_write(a.ssl, f.data(), static_cast<int>(f.size())) <= 0) die("latency send");
          awaitPacket(b, stamp);
          double micros = std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count();
          {
            // The lock covers the flag and the samples, which record() and take() change from
            // another thread. It is taken after the time has been read, so waiting for it does not
            // lengthen the sample.
            std::lock_guard lock(mutex_);
            if (recording_) samples_.push_back(micros);
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  ~LatencyProbe() {
    // The threads must be joined before the TLS objects are freed, since they use them until their
    // last packet has arrived. Each looks at the flag between two packets.
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (auto& [a, b] : pairs_) {
      for (TlsPeer* p : {&a, &b}) {
        SSL_free(p->ssl);
        ::close(p->fd);
      }
    }
  }
  void record() {
    std::lock_guard lock(mutex_);
    // take() moves the samples away, which leaves the vector valid but with unspecified content,
    // so a new recording starts by clearing it.
    samples_.clear();
    recording_ = true;
  }
  Percentiles take() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    return percentiles(std::move(samples_));
  }

 private:
  std::vector<std::pair<TlsPeer, TlsPeer>> pairs_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool recording_ = false;
  std::vector<double> samples_;
};

struct Storm {
  Percentiles quiet;
  Percentiles during;
  double seconds = 0;
  long idleTlsBytes = 0;
  long rssPeakKiB = 0;
  long rssAfterKiB = 0;
  long rssBeforeKiB = 0;
};

// Measures the same latency pairs twice, first quiet for three seconds and then for as long as the
// logins take. Memory is read with the pairs already connected, so the growth up to the peak
// belongs to the storm's clients and not to the probe.
Storm storm(Relay& relay, const LoginPool& pool, int clients, const std::vector<int>& latencyCores,
            const std::vector<int>& loadCores) {
  SSL_CTX* ctx = clientContext();
  Storm out;
  LatencyProbe probe(relay.port, ctx, latencyCores);
  std::this_thread::sleep_for(500ms);
  probe.record();
  std::this_thread::sleep_for(3s);
  out.quiet = probe.take();
  out.rssBeforeKiB = statusKiB(relay.process->pid(), "VmRSS");

  // tlsLogin() blocks, so the number of threads is the number of logins under way at once: four
  // per load core.
  std::size_t threads = loadCores.size() * 4;
  // Each thread appends to its own list, so no lock is needed; the main thread goes through the
  // lists after the join.
  std::vector<std::vector<std::pair<int, SSL*>>> kept(threads);
  std::vector<std::thread> load;
  probe.record();
  auto begun = Clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    load.emplace_back([&, t] {
      pinTo({loadCores[t % loadCores.size()]});
      for (std::size_t i = t; i < static_cast<std::size_t>(clients); i += threads) {
        // Spread over loopback addresses: the storm is many clients, not one.
        std::uint32_t source = (127u << 24) | (1u << 16) | static_cast<std::uint32_t>(i % 250 + 1);
        SSL* ssl = nullptr;
        int fd = tlsLogin(relay.port, ctx, pool.requests[i % pool.requests.size()], source, &ssl);
        kept[t].push_back({fd, ssl});
      }
    });
  }
  for (auto& thread : load) thread.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  out.during = probe.take();
  // The figure includes both ends of each latency pair: 10,000 storm clients and ten pairs make
  // 10,020.
  waitForFigure("clients", clients + 2 * kLatencyPairs, 60s);
  std::this_thread::sleep_for(500ms);
  out.rssPeakKiB = statusKiB(relay.process->pid(), "VmRSS");
  // The growth from KiB to bytes, shared among the clients: 200,000 KiB more for 10,000 clients is
  // 20,480 bytes each.
  out.idleTlsBytes = (out.rssPeakKiB - out.rssBeforeKiB) * 1024 / clients;

  for (auto& list : kept) {
    for (auto [fd, ssl] : list) {
      SSL_free(ssl);
      closeHard(fd);
    }
  }
  waitForFigure("clients", 2 * kLatencyPairs, 60s);
  // The relay trims once the load has not grown for ten seconds.
  std::this_thread::sleep_for(13s);
  out.rssAfterKiB = statusKiB(relay.process->pid(), "VmRSS");
  // The probe's connections still use this context until the function returns. Each SSL object
  // holds a reference of its own, so the context goes away with the last of them.
  SSL_CTX_free(ctx);
  return out;
}

// --- beside the test relay -----------------------------------------------------------------

long idleMemoryPerClient(Relay& relay) {
  // The reading before the logins takes out what the relay uses by itself, and a thousand clients
  // spread the allocator's and the kernel's page-sized steps over many connections.
  long before = statusKiB(relay.process->pid(), "VmRSS");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kIdleClients; ++i) clients.push_back(logIn(relay.port));
  std::this_thread::sleep_for(200ms);
  long after = statusKiB(relay.process->pid(), "VmRSS");
  for (auto& c : clients) ::close(c->fd);
  return (after - before) * 1024 / kIdleClients;
}

// Sends one packet, waits for it, then sends the next, so the time contains no queueing behind
// other packets. The loop index is the stamp, by which an arriving packet is matched with the one
// just sent.
Percentiles onePair(Relay& relay) {
  auto a = logIn(relay.port);
  auto b = logIn(relay.port);
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    a->outbox = packetFrame(b->publicKey, static_cast<std::uint64_t>(i));
    auto sentAt = Clock::now();
    while (!a->outbox.empty()) flush(*a);
    bool got = false;
    while (!got) {
      // The sockets are non-blocking after logIn(), so poll does the waiting. After a second
      // without data the loop simply polls again.
      pollfd readable{b->fd, POLLIN, 0};
      ::poll(&readable, 1, 1000);
      if (!readFrames(*b, [&](std::uint64_t stamp) { got = got || stamp == static_cast<std::uint64_t>(i); })) die("closed");
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
  }
  ::close(a->fd);
  ::close(b->fd);
  return percentiles(std::move(samples));
}

// The relay's side of one login in this process: as it was (two boxes, each with its own
// X25519 of the tunnel library), with the box key made once, and with OpenSSL's X25519.
void loginCost() {
  auto relayKey = *generateNodePrivateKey();
  relay::RelayIdentity identity{relayKey, relayKey.publicKey()};
  std::vector<std::vector<std::uint8_t>> infos;
  // The ClientInfos are sealed before any timing, so the client's work stays out of the figures.
  // With 400 rounds over 50 of them, each is opened eight times per measurement.
  for (int i = 0; i < 50; ++i) {
    infos.push_back(*derp::sealClientInfo(*generateNodePrivateKey(), identity.publicKey, derp::kClientInfoJson));
  }
  auto time = [&](auto login) {
    constexpr int kRounds = 400;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) login(infos[static_cast<std::size_t>(i) % infos.size()]);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
  };
  double twoBoxes = time([&](const std::vector<std::uint8_t>& info) {
    auto opened = derp::openClientInfo(info, identity.privateKey);
    if (!opened || !derp::sealServerInfo(identity.privateKey, opened->clientKey, derp::kServerInfoJson)) die("login");
  });
  double oneKey = time([&](const std::vector<std::uint8_t>& info) {
    if (!relay::acceptLogin(info, identity, derp::kServerInfoJson)) die("login");
  });
  // Changes the identity that the lambdas capture by reference, so the same acceptLogin() call now
  // computes with OpenSSL. It has to come after the one-key measurement, which runs without it.
  identity.x25519 = &relay::opensslX25519;
  double openssl = time([&](const std::vector<std::uint8_t>& info) {
    if (!relay::acceptLogin(info, identity, derp::kServerInfoJson)) die("login");
  });
  std::printf("relay login (open ClientInfo, seal ServerInfo), one core: two boxes %.0f us; one box key %.0f us; "
              "one box key by OpenSSL's X25519 %.0f us\n",
              twoBoxes, oneKey, openssl);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the outer loop's index on to the value, so that the loop does not take it for an
    // option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--cores") {
      s.cores.clear();
      std::string list = next();
      for (std::size_t at = 0; at < list.size();) {
        std::size_t comma = list.find(',', at);
        // For "1,2,4" this cuts "1", "2" and "4" in turn. At the last one comma is npos, and
        // substr limits the huge length to the end of the string.
        s.cores.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (a == "--window") {
      kWindow = std::stoi(next());
    } else if (a == "--pairs") {
      s.pairs = std::stoi(next());
    } else if (a == "--seconds") {
      s.runTime = std::chrono::seconds(std::stoi(next()));
    } else if (a == "--storm") {
      s.storm = std::stoi(next());
    } else if (a == "--skip-storm") {
      s.storm_ = false;
    } else if (a == "--skip-packets") {
      s.packets = false;
    } else if (a == "--skip-logins") {
      s.logins = false;
    } else if (a == "--logins-in-flight") {
      loginsInFlightPerProcess = std::stoi(next());
    } else if (a == "--skip-one-pair") {
      s.onePair = false;
    } else {
      die("unknown option " + a +
          " (--cores 1,2,4 --pairs N --seconds S --storm N --skip-storm --skip-packets --skip-logins --skip-one-pair "
          "--logins-in-flight N)");
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before everything else, because a load process must neither set up a namespace nor go
  // through the normal options. It inherits the environment variable and the namespace of the
  // benchmark that started it.
  if (argc == 8 && std::string(argv[1]) == "--login-load") {
    // A process of the login load, started by this program inside its namespace, never alone.
    const char* inside = std::getenv("VELON_BENCH_NETNS");
    if (inside == nullptr || std::string(inside) != "1") die("--login-load runs only inside the benchmark");
    return loginLoad(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]), std::stoi(argv[4]),
                     static_cast<std::uint32_t>(std::stoul(argv[5])), std::stoll(argv[6]), std::stoll(argv[7]));
  }
  if (std::string why = testsupport::enterOwnNetworkNamespace(argc, argv); !why.empty()) die(why);
  Settings settings = parse(argc, argv);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to the hard one. The relays started later inherit it, and they need a
  // descriptor per client just as this process does.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // With the defaults this asks for 10,000 + 2 * 1,000 + 500 = 12,500 descriptors.
  if (limit.rlim_cur < static_cast<rlim_t>(settings.storm + 2 * settings.pairs + 500)) {
    die("needs more file descriptors (ulimit -n) for the storm and the pairs; the hard limit is " +
        std::to_string(limit.rlim_max));
  }
  raisedPriority = ::geteuid() == 0 && ::setpriority(PRIO_PROCESS, 0, -10) == 0;
  std::vector<int> cores = ownCores();
  int most = *std::max_element(settings.cores.begin(), settings.cores.end());
  // The three beyond the relay's are one core for the latency probe and at least two for the load.
  // With the default core counts the relay gets four, so seven are needed.
  if (static_cast<int>(cores.size()) < most + 3) die("needs at least " + std::to_string(most + 3) + " cores");
  std::vector<int> relayCores(cores.begin(), cores.begin() + most);
  std::vector<int> latencyCores(cores.begin() + most, cores.begin() + most + 1);
  std::vector<int> loadCores(cores.begin() + most + 1, cores.end());

  std::string dir = tempDir();
  auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
  if (!pem || !writeFile(dir + "/cert.pem", pem->certificate, 0644) || !writeFile(dir + "/key.pem", pem->privateKey, 0600)) {
    die("make a certificate");
  }
  std::printf("velon-relay on loopback; relay cores %s, load on %s (%zu cores), %zu-byte packets, %d in flight per "
              "pair%s; machine load %s\n",
              coreList(relayCores).c_str(), coreList(loadCores).c_str(), loadCores.size(), kPacketSize, kWindow,
              raisedPriority ? "; relay and load at nice -10" : "", loadAverage().c_str());

  {
    pinTo({relayCores.front()});
    loginCost();
    // Back to all cores: threads and processes started from here on inherit this thread's setting,
    // and those that do not pin themselves would otherwise share the single core.
    pinTo(cores);
  }
  if (settings.packets) {
    std::printf("%-6s %14s %8s %10s %9s %8s\n", "cores", "packets/s", "vs 1xN", "relay CPU", "load CPU", "lost");
    double packetsOne = 0;
    for (int n : settings.cores) {
      std::vector<int> pinned(relayCores.begin(), relayCores.begin() + n);
      Relay plain = startRelay("velon-relay", velonRelay(pinned, dir, false), dir + "/relay.port");
      Throughput t = throughput(plain, settings.pairs, settings.runTime, loadCores);
      stopRelay(plain);
      // The first entry of the core list sets the baseline, per core. If one core forwards 100,000
      // packets/s and four forward 340,000, the column shows 340,000 / 400,000 = 0.85x.
      if (n == settings.cores.front()) packetsOne = t.packetsPerSecond / n;
      std::printf("%-6d %14.0f %7.2fx %10.2f %9.2f %8zu\n", n, t.packetsPerSecond,
                  t.packetsPerSecond / (packetsOne * n), t.relayCores, t.loadCores, t.lost);
      std::fflush(stdout);
    }
    std::printf("(vs 1xN: the figure over N times the one-core figure; the goal is 0.8 or more up to 4 cores)\n");
  }

  if (settings.logins) {
    std::printf("TLS logins (TLS 1.3, X25519, ECDSA P-256 certificate; %zu load processes, %d logins in flight each)\n",
                loadCores.size(), loginsInFlightPerProcess);
    std::printf("%-6s %-25s %10s %8s %10s %7s %11s %9s %10s  %s\n", "cores", "login threads", "logins/s", "vs 1xN",
                "relay CPU", "waited", "relay/login", "load CPU", "load/login", "connect/TLS/answer");
    struct Variant {
      LoginThreads how;
      const char* name;
      // An index into the variants below. Giving each login thread a core is skipped on one core
      // and so may have no figure of its own there; it is compared with the variant at index 0,
      // which runs at the same priority and earlier in the same round.
      int base;  // whose one-core figure it is compared with
    };
    const Variant variants[] = {{LoginThreads::Shipped, "nice +10 (as shipped)", 0},
                                {LoginThreads::OneCoreEach, "nice +10, a core each", 0},
                                {LoginThreads::AsForwarding, "at forwarding priority", 2}};
    double oneCore[3] = {0, 0, 0};
    for (int n : settings.cores) {
      std::vector<int> pinned(relayCores.begin(), relayCores.begin() + n);
      for (std::size_t v = 0; v < std::size(variants); ++v) {
        // On one core there is nothing to place.
        if (n == 1 && variants[v].how == LoginThreads::OneCoreEach) continue;
        Relay tls = startRelay("velon-relay (TLS)", velonRelay(pinned, dir, true), dir + "/relay.port");
        arrangeLoginThreads(tls, variants[v].how, pinned);
        LoginRate r = loginsPerSecond(tls, settings.runTime, loadCores);
        stopRelay(tls);
        if (n == settings.cores.front()) oneCore[v] = r.perSecond / n;
        double base = oneCore[variants[v].base];
        std::printf("%-6d %-25s %10.0f %7.2fx %10.2f %7.2f %8.0f us %9.2f %7.0f us  %.1f/%.1f/%.1f ms\n", n,
                    variants[v].name, r.perSecond, r.perSecond / (base * n), r.relayCores, r.relayWaited,
                    r.relayMicros, r.clientCores, r.clientMicros, r.stageMicros[0] / 1e3, r.stageMicros[1] / 1e3,
                    r.stageMicros[2] / 1e3);
        std::fflush(stdout);
      }
    }
    std::printf("(relay CPU, load CPU: cores busy; waited: cores' worth of the relay's threads ready but waiting for "
                "a core; /login: processor time per login; vs 1xN: over N times the one-core figure of the same "
                "priority; connect/TLS/answer: a login's mean wall time in each step; machine load %s)\n",
                loadAverage().c_str());
  }

  if (settings.storm_) {
    Relay tls = startRelay("velon-relay (TLS)", velonRelay(relayCores, dir, true), dir + "/relay.port");
    SSL_CTX* ctx = clientContext();
    // The requests are sealed to the key of the relay just started, so the pool is made after it
    // and serves this relay alone. Its 256 requests are reused in turn by the storm's clients.
    LoginPool pool(relayKeyOf(tls.port, ctx), 256);
    SSL_CTX_free(ctx);
    Storm s = storm(tls, pool, settings.storm, latencyCores, loadCores);
    std::printf("login storm on %d cores: %d TLS clients in %.1f s (%.0f logins/s)\n", most, settings.storm, s.seconds,
                settings.storm / s.seconds);
    std::printf("  forwarding latency, %d pairs, quiet:       median %.0f us, 99th percentile %.0f us (%zu samples)\n",
                kLatencyPairs, s.quiet.median, s.quiet.p99, s.quiet.samples);
    std::printf("  forwarding latency, %d pairs, in the storm: median %.0f us, 99th percentile %.0f us (%zu samples)\n",
                kLatencyPairs, s.during.median, s.during.p99, s.during.samples);
    std::printf("  resident memory per idle TLS client: %ld bytes (%d clients)\n", s.idleTlsBytes, settings.storm);
    std::printf("  resident memory: %ld KiB before, %ld KiB with the storm's clients, %ld KiB after they left\n",
                s.rssBeforeKiB, s.rssPeakKiB, s.rssAfterKiB);
    stopRelay(tls);
  }

  if (settings.onePair) {
    std::vector<Relay> relays;
    // Both relays are pinned to the same core and stay up together, but they are loaded one after
    // the other. They write separate port files, so neither port can be taken for the other's.
    relays.push_back(startRelay("velon-relay", velonRelay({relayCores.front()}, dir, false), dir + "/relay.port"));
    relays.push_back(startRelay("velon-test-relay",
                                {"taskset", "-c", std::to_string(relayCores.front()), VELON_TEST_RELAY_PROGRAM, "--plain",
                                 "--port", "0", "--port-file", dir + "/test-relay.port"},
                                dir + "/test-relay.port"));
    for (auto& relay : relays) {
      // Memory is read first, while the relay is fresh and has not forwarded any packets yet.
      long idle = idleMemoryPerClient(relay);
      Percentiles l = onePair(relay);
      std::printf("%-18s one core: one pair's packet median %.0f us, 99th percentile %.0f us; %ld bytes per idle plain client\n",
                  relay.name.c_str(), l.median, l.p99, idle);
    }
    for (auto& relay : relays) stopRelay(relay);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
