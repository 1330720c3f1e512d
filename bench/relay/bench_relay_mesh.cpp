// Figures of a region of three velon-relay processes meshed on loopback (TLS, the region's key,
// certificates checked between the relays), with 1,000 bridges and 1,000 phones as DERP clients
// over TLS, each pair sending both ways at a steady rate. Half the pairs have the bridge on one
// relay and its phone on the next (their packets cross the mesh), half have both on one relay
// (the direct path); bridges are spread over the three relays. In one run:
//   - forwarding latency (send to arrival, same clock) through the mesh against the direct path:
//     median and 99th percentile;
//   - packets/s through the mesh: the crossing bridges flood their phones, a bounded number in
//     flight each;
//   - one relay killed (SIGKILL) under the steady load: its clients go to the next relay of the
//     region in order (after the last, the first), as the tunnel library does when its relay is
//     lost. The time until every flow that had an end on it delivers again, the packets lost (in
//     flight at the kill, sent into the gap before the flow was back, and any later), and what
//     the clients of the other relays saw (losses, peer-gone notices, dropped connections,
//     latency beside the latency before);
//   - the killed relay started again: the time until every relay's links are up again.
// It starts itself again in a network namespace of its own. Options: --pairs 1000
// --interval-ms 50 --threads 2 --seconds 6 --window 16.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cpu_seconds.h"
#include "base/json.h"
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

constexpr std::size_t kPacketSize = 1200;
constexpr int kRelays = 3;
constexpr int kKilled = 2;  // the relay killed: the last of the region, so its clients go to the first
constexpr std::uint16_t kFirstPort = 9441;
constexpr std::uint16_t kFirstFiguresPort = 9471;
constexpr int kWorkers = 4;
// Clients log in again several at a time, as the bridges and phones of a region would, each on
// its own machine; here their handshakes run below the relays' priority, so that they do not take
// the relays' cores (on a real region they are not on the relays' machines at all).
constexpr int kReconnectors = 16;
constexpr int kReconnectorNiceness = 5;

struct Settings {
  int pairs = 1000;
  std::chrono::milliseconds interval{50};
  int relayThreads = 2;
  std::chrono::seconds latencyTime{6};
  int window = 16;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay_mesh: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t nanosNow() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// --- the relays -----------------------------------------------------------------------------

struct Relay {
  std::unique_ptr<testsupport::ChildProcess> process;
  std::uint16_t port = 0;
  std::uint16_t figuresPort = 0;
};

std::string dir;
Settings settings;
Relay relays[kRelays];

std::string meshWith() {
  std::string out;
  for (int i = 0; i < kRelays; ++i) out += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(kFirstPort + i);
  return out;
}

void startRelay(int i) {
  std::string portFile = dir + "/relay" + std::to_string(i) + ".port";
  std::filesystem::remove(portFile);
  Relay& r = relays[i];
  r.port = static_cast<std::uint16_t>(kFirstPort + i);
  r.figuresPort = static_cast<std::uint16_t>(kFirstFiguresPort + i);
  std::vector<std::string> argv = {
      VELON_RELAY_PROGRAM, "run", "--listen", "127.0.0.1", "--port", std::to_string(r.port), "--hostname", "127.0.0.1",
      "--cert", dir + "/cert.pem", "--key", dir + "/key.pem", "--port-file", portFile, "--metrics-listen",
      "127.0.0.1:" + std::to_string(r.figuresPort), "--threads", std::to_string(settings.relayThreads),
      "--max-clients", "100000", "--max-clients-per-address", "100000", "--connections-per-second", "0",
      "--connections-per-second-per-address", "0", "--bytes-per-second", "0", "--frames-per-second", "0",
      "--send-queue-bytes", "4194304", "--memory-budget-bytes", "1073741824", "--mesh-with", meshWith(),
      "--mesh-key-file", dir + "/mesh.key", "--mesh-ca-file", dir + "/cert.pem"};
  r.process = testsupport::ChildProcess::spawn(argv, {.output = testsupport::ChildOutput::Discard});
  if (!r.process) die("could not start relay " + std::to_string(i));
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0) return;
  }
  die("relay " + std::to_string(i) + " did not listen");
}

// The relay's figures as JSON (null when it does not answer).
Json figuresOf(int i) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relays[i].figuresPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET /metrics.json HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t body = out.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  auto json = parseJson(std::string_view(out).substr(body + 4));
  return json ? *json : Json(nullptr);
}

long meshPeersUp(int i) {
  Json f = figuresOf(i);
  if (!f.is_object() || !f.contains("mesh")) return -1;
  return f["mesh"]["peers_up"].get<long>();
}

bool meshed(std::chrono::seconds limit, std::initializer_list<int> which) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    bool all = true;
    for (int i : which) all = all && meshPeersUp(i) == kRelays - 1;
    if (all) return true;
  }
  return false;
}

// --- the clients ------------------------------------------------------------------------------

// One direction of one pair: the sender's log and the receiver's.
struct Flow {
  std::vector<std::int64_t> sentAt;   // by sequence number (sender's thread)
  std::vector<std::uint8_t> crossed;  // sent while the two ends were on different relays
  std::vector<std::int64_t> arrived;  // by sequence number, 0: not (receiver's thread)
  std::atomic<std::uint64_t> received{0};
};

struct Client {
  int id = 0;
  bool bridge = false;
  Client* peer = nullptr;
  int worker = 0;
  std::atomic<int> node{0};
  NodePrivateKey key;
  NodePublicKey publicKey;
  int fd = -1;
  SSL* ssl = nullptr;
  std::unique_ptr<derp::ClientSession> session;
  std::vector<std::uint8_t> outbox;
  bool wantWrite = false;
  bool up = false;
  Clock::time_point nextSend{};
  Flow flow;  // what this client sends to its peer
  std::uint64_t peerGone = 0;
  std::uint64_t drops = 0;  // its connection ended
};

std::vector<std::unique_ptr<Client>> clients;
SSL_CTX* tlsContext = nullptr;
// 0: steady, 1: the crossing bridges flood their phones, 2: stopped.
std::atomic<int> mode{0};
std::atomic<bool> quit{false};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void handleEvents(Client& c);

// A blocking TLS login of c at relay `node`; false when that relay does not take it.
bool logIn(Client& c, int node) {
  int fd = connectTo(relays[node].port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(tlsContext);
  SSL_set_fd(ssl, fd);
  timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto session = std::make_unique<derp::ClientSession>(c.key, "127.0.0.1", true);
  bool ok = SSL_connect(ssl) == 1;
  std::vector<std::uint8_t> buffer(16384);
  while (ok && !session->loggedIn()) {
    auto out = session->takeOutput();
    if (!out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) ok = false;
    int n = ok ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) : 0;
    ok = ok && n > 0 && session->receive(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (!ok) {
    SSL_free(ssl);
    ::close(fd);
    return false;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  c.fd = fd;
  c.ssl = ssl;
  c.session = std::move(session);
  auto out = c.session->takeOutput();
  c.outbox.assign(out.begin(), out.end());
  c.node.store(node);
  return true;
}

// Per worker thread: its clients' sockets, and the clients handed back after a reconnect.
struct Worker {
  int epoll = -1;
  std::vector<Client*> mine;
  std::mutex mutex;
  std::vector<Client*> adopted;
  std::thread thread;
};
Worker workers[kWorkers];

// Clients that lost their relay, waiting to log in at the next one.
std::mutex lostMutex;
std::condition_variable lostWake;
std::deque<Client*> lost;

void watch(Worker& w, Client& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | (c.wantWrite ? std::uint32_t{EPOLLOUT} : 0u);
  ev.data.ptr = &c;
  ::epoll_ctl(w.epoll, EPOLL_CTL_ADD, c.fd, &ev);
  c.up = true;
}

void connectionLost(Client& c) {
  if (!c.up) return;
  c.up = false;
  ++c.drops;
  ::epoll_ctl(workers[c.worker].epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  SSL_free(c.ssl);
  ::close(c.fd);
  c.ssl = nullptr;
  c.fd = -1;
  c.outbox.clear();
  c.wantWrite = false;
  {
    std::lock_guard lock(lostMutex);
    lost.push_back(&c);
  }
  lostWake.notify_one();
}

void flush(Client& c) {
  while (c.up && !c.outbox.empty()) {
    ERR_clear_error();  // SSL_get_error reads this thread's queue: another connection's error must not count
    int n = SSL_write(c.ssl, c.outbox.data(), static_cast<int>(std::min<std::size_t>(c.outbox.size(), 64 * 1024)));
    if (n > 0) {
      c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
      continue;
    }
    int error = SSL_get_error(c.ssl, n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
    return connectionLost(c);
  }
  if (!c.up) return;
  bool want = !c.outbox.empty();
  if (want != c.wantWrite) {
    c.wantWrite = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? std::uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(workers[c.worker].epoll, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

void sendOne(Client& c) {
  Flow& f = c.flow;
  std::uint64_t seq = f.sentAt.size();
  std::int64_t now = nanosNow();
  std::uint8_t header[5 + 32];
  std::size_t length = 32 + kPacketSize;
  header[0] = static_cast<std::uint8_t>(derp::FrameType::SendPacket);
  header[1] = static_cast<std::uint8_t>(length >> 24);
  header[2] = static_cast<std::uint8_t>(length >> 16);
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
  std::memcpy(header + 5, c.peer->publicKey.bytes.data(), 32);
  std::size_t at = c.outbox.size();
  c.outbox.resize(at + sizeof header + kPacketSize, 0x5a);
  std::memcpy(c.outbox.data() + at, header, sizeof header);
  std::uint8_t* packet = c.outbox.data() + at + sizeof header;
  std::uint32_t id = static_cast<std::uint32_t>(c.id);
  std::memcpy(packet, &now, 8);
  std::memcpy(packet + 8, &seq, 8);
  std::memcpy(packet + 16, &id, 4);
  f.sentAt.push_back(now);
  f.crossed.push_back(c.node.load(std::memory_order_relaxed) != c.peer->node.load(std::memory_order_relaxed));
}

void received(Client& c, const derp::PacketReceived& p) {
  if (p.packet.size() < 20) return;
  std::int64_t now = nanosNow();
  std::uint64_t seq = 0;
  std::uint32_t id = 0;
  std::memcpy(&seq, p.packet.data() + 8, 8);
  std::memcpy(&id, p.packet.data() + 16, 4);
  if (id >= clients.size() || clients[id].get() != c.peer) return;
  Flow& f = clients[id]->flow;  // its arrival log is this thread's: only c receives on it
  if (f.arrived.size() <= seq) f.arrived.resize(std::max<std::size_t>(seq + 1, 2 * f.arrived.size()), 0);
  if (f.arrived[seq] == 0) {
    f.arrived[seq] = now;
    f.received.fetch_add(1, std::memory_order_relaxed);
  }
}

void handleEvents(Client& c) {
  for (auto& event : c.session->takeEvents()) {
    if (auto* p = std::get_if<derp::PacketReceived>(&event)) {
      received(c, *p);
    } else if (std::get_if<derp::PeerGoneReceived>(&event)) {
      ++c.peerGone;
    }
  }
  auto out = c.session->takeOutput();
  c.outbox.insert(c.outbox.end(), out.begin(), out.end());
}

void readAll(Client& c) {
  std::uint8_t buffer[64 * 1024];
  while (c.up) {
    ERR_clear_error();
    int n = SSL_read(c.ssl, buffer, sizeof buffer);
    if (n > 0) {
      if (!c.session->receive(std::span(buffer, static_cast<std::size_t>(n)))) return connectionLost(c);
      handleEvents(c);
      continue;
    }
    int error = SSL_get_error(c.ssl, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    return connectionLost(c);
  }
}

void runWorker(Worker& w) {
  std::vector<epoll_event> events(512);
  while (!quit.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(w.epoll, events.data(), static_cast<int>(events.size()), 1);
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (!c.up) continue;
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readAll(c);
      if (c.up && (events[i].events & EPOLLOUT)) flush(c);
    }
    {
      std::lock_guard lock(w.mutex);
      for (Client* c : w.adopted) {
        watch(w, *c);
        handleEvents(*c);  // what arrived with its login
        c->nextSend = std::max(c->nextSend, Clock::now());
      }
      w.adopted.clear();
    }
    auto now = Clock::now();
    int m = mode.load(std::memory_order_relaxed);
    for (Client* c : w.mine) {
      if (!c->up) continue;
      if (m == 0) {
        if (now >= c->nextSend) {
          sendOne(*c);
          // Slots missed (while flooding, or late) are skipped, each client keeping its phase:
          // clients that all sent at once would measure their own queue.
          c->nextSend += settings.interval;
          if (c->nextSend < now) c->nextSend += ((now - c->nextSend) / settings.interval + 1) * settings.interval;
        }
      } else if (m == 1 && c->bridge && c->node.load() != c->peer->node.load()) {
        while (c->flow.sentAt.size() - c->flow.received.load(std::memory_order_relaxed) <
               static_cast<std::size_t>(settings.window)) {
          sendOne(*c);
        }
      }
      if (!c->outbox.empty()) flush(*c);
    }
  }
}

// Logs a client that lost its relay in at the next relay of the region, in order.
void runReconnector() {
  int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), base + kReconnectorNiceness);
  for (;;) {
    Client* c = nullptr;
    {
      std::unique_lock lock(lostMutex);
      lostWake.wait(lock, [] { return quit.load() || !lost.empty(); });
      if (quit.load()) return;
      c = lost.front();
      lost.pop_front();
    }
    int from = c->node.load();
    bool back = false;
    for (int step = 1; !back && !quit.load(); ++step) {
      int next = (from + step) % kRelays;
      back = logIn(*c, next);
      if (!back && step % kRelays == 0) std::this_thread::sleep_for(100ms);
    }
    if (!back) return;
    Worker& w = workers[c->worker];
    std::lock_guard lock(w.mutex);
    w.adopted.push_back(c);
  }
}

// --- the figures ------------------------------------------------------------------------------

struct Percentiles {
  double median = 0, p99 = 0;
  std::size_t samples = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.size()};
}

// Latency in microseconds of the packets sent in [from, to), crossing or not; `only` filters flows.
template <class Only>
Percentiles latency(std::int64_t from, std::int64_t to, int crossed, Only only) {
  std::vector<double> samples;
  for (auto& c : clients) {
    if (!only(*c)) continue;
    const Flow& f = c->flow;
    for (std::size_t s = 0; s < f.sentAt.size(); ++s) {
      if (f.sentAt[s] < from || f.sentAt[s] >= to) continue;
      if (crossed >= 0 && f.crossed[s] != crossed) continue;
      if (s < f.arrived.size() && f.arrived[s] != 0) samples.push_back(static_cast<double>(f.arrived[s] - f.sentAt[s]) / 1000.0);
    }
  }
  return percentiles(std::move(samples));
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> int {
      if (i + 1 >= argc) die("missing value after " + a);
      return std::stoi(argv[++i]);
    };
    if (a == "--pairs") {
      s.pairs = next();
    } else if (a == "--interval-ms") {
      s.interval = std::chrono::milliseconds(next());
    } else if (a == "--threads") {
      s.relayThreads = next();
    } else if (a == "--seconds") {
      s.latencyTime = std::chrono::seconds(next());
    } else if (a == "--window") {
      s.window = next();
    } else {
      die("unknown option " + a + " (--pairs N --interval-ms MS --threads N --seconds S --window N)");
    }
  }
  return s;
}

using bench::cpuSeconds;

double secondsSince(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  if (std::string why = testsupport::enterOwnNetworkNamespace(argc, argv); !why.empty()) die(why);
  settings = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a relay that was killed
  // As root, the relays (which inherit it) and the load run above the machine's other work.
  bool raised = ::geteuid() == 0 && ::setpriority(PRIO_PROCESS, 0, -10) == 0;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(2 * settings.pairs + 200)) die("needs more file descriptors (ulimit -n)");

  dir = "/tmp/bench-relay-mesh-" + toHex(*randomBytes(4));
  std::filesystem::create_directories(dir);
  auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
  if (!pem || !writeFile(dir + "/cert.pem", pem->certificate, 0644) || !writeFile(dir + "/key.pem", pem->privateKey, 0600) ||
      !writeFile(dir + "/mesh.key", toHex(*randomBytes(32)) + "\n", 0600)) {
    die("make the certificate and the mesh key");
  }
  tlsContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(tlsContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  for (int i = 0; i < kRelays; ++i) startRelay(i);
  if (!meshed(30s, {0, 1, 2})) die("the relays did not mesh");

  // Pair k: the bridge on relay k mod 3; its phone on the next relay (odd k: the mesh) or the
  // same one (even k: the direct path).
  for (int k = 0; k < settings.pairs; ++k) {
    for (int side = 0; side < 2; ++side) {
      auto c = std::make_unique<Client>();
      c->id = static_cast<int>(clients.size());
      c->bridge = side == 0;
      c->key = *generateNodePrivateKey();
      c->publicKey = c->key.publicKey();
      c->worker = c->id % kWorkers;
      clients.push_back(std::move(c));
    }
    Client& bridge = *clients[clients.size() - 2];
    Client& phone = *clients.back();
    bridge.peer = &phone;
    phone.peer = &bridge;
    int node = k % kRelays;
    if (!logIn(bridge, node) || !logIn(phone, k % 2 == 1 ? (node + 1) % kRelays : node)) die("log a client in");
  }
  for (auto& w : workers) w.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (auto& c : clients) {
    workers[c->worker].mine.push_back(c.get());
    watch(workers[c->worker], *c);
  }
  std::this_thread::sleep_for(500ms);  // every relay has heard of every client
  std::printf("velon-relay, a region of %d relays meshed on loopback (TLS, --threads %d each); %d bridges and %d phones "
              "over TLS, half the pairs across two relays, half on one; %zu-byte packets, each client one every %lld ms%s\n",
              kRelays, settings.relayThreads, settings.pairs, settings.pairs, kPacketSize,
              static_cast<long long>(settings.interval.count()), raised ? "; relays and load at nice -10" : "");
  std::fflush(stdout);

  // Spread over the interval: clients that all sent at once would measure their own queue.
  auto begin = Clock::now();
  for (auto& c : clients) {
    c->nextSend = begin + settings.interval * c->id / static_cast<int>(clients.size());
  }
  for (auto& w : workers) w.thread = std::thread([&w] { runWorker(w); });
  std::vector<std::thread> reconnectors;
  for (int i = 0; i < kReconnectors; ++i) reconnectors.emplace_back(runReconnector);

  // Steady load: the latency window after a second of warm-up.
  std::this_thread::sleep_for(1s);
  std::int64_t latencyFrom = nanosNow();
  double cpuBefore[kRelays + 1];
  for (int i = 0; i < kRelays; ++i) cpuBefore[i] = cpuSeconds(relays[i].process->pid());
  cpuBefore[kRelays] = cpuSeconds(static_cast<int>(::getpid()));
  std::this_thread::sleep_for(settings.latencyTime);
  std::int64_t latencyTo = nanosNow();
  std::string busy;
  for (int i = 0; i <= kRelays; ++i) {
    double used = cpuSeconds(i < kRelays ? relays[i].process->pid() : static_cast<int>(::getpid())) - cpuBefore[i];
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2f", i < kRelays ? ("relay " + std::to_string(i)).c_str() : "load",
                  used / secondsSince(latencyFrom, latencyTo));
    busy += (busy.empty() ? "" : ", ") + std::string(text);
  }
  auto everyone = [](const Client&) { return true; };
  Percentiles mesh = latency(latencyFrom, latencyTo, 1, everyone);
  Percentiles direct = latency(latencyFrom, latencyTo, 0, everyone);

  // Packets/s through the mesh: the crossing bridges flood their phones.
  std::uint64_t meshSentBefore = 0;
  for (int i = 0; i < kRelays; ++i) meshSentBefore += figuresOf(i)["mesh"]["packets_sent"].get<std::uint64_t>();
  mode = 1;
  auto floodFrom = Clock::now();
  std::this_thread::sleep_for(4s);
  std::uint64_t meshSentAfter = 0;
  for (int i = 0; i < kRelays; ++i) meshSentAfter += figuresOf(i)["mesh"]["packets_sent"].get<std::uint64_t>();
  double floodSeconds = std::chrono::duration<double>(Clock::now() - floodFrom).count();
  mode = 0;
  std::this_thread::sleep_for(2s);  // back to the steady load

  // One relay killed under the steady load.
  std::vector<int> nodeAtKill(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) nodeAtKill[i] = clients[i]->node.load();
  std::int64_t killedAt = nanosNow();
  relays[kKilled].process->signal(SIGKILL);
  relays[kKilled].process->wait();
  auto affected = [&](const Client& c) { return nodeAtKill[c.id] == kKilled || nodeAtKill[c.peer->id] == kKilled; };
  // Every flow with an end on the killed relay delivers a packet sent after the kill, or 30 s pass.
  auto recoveredAt = [&](const Client& c) -> std::int64_t {
    const Flow& f = c.flow;
    std::size_t n = std::min(f.sentAt.size(), f.arrived.size());
    for (std::size_t s = 0; s < n; ++s) {
      if (f.sentAt[s] > killedAt && f.arrived[s] != 0) return f.arrived[s];
    }
    return 0;
  };
  // (Read while the threads write: the logs only grow, and a late look is only later.)
  std::this_thread::sleep_for(8s);
  std::int64_t afterOutage = nanosNow();

  // The killed relay started again: the mesh heals.
  std::int64_t restartAt = nanosNow();
  startRelay(kKilled);
  std::int64_t listeningAt = nanosNow();
  bool healed = meshed(30s, {0, 1, 2});
  std::int64_t healedAt = nanosNow();
  std::this_thread::sleep_for(2s);  // steady load over the healed mesh
  std::int64_t steadyUntil = nanosNow();

  mode = 2;
  std::this_thread::sleep_for(1s);  // what is in flight arrives
  quit = true;
  lostWake.notify_all();
  for (auto& w : workers) w.thread.join();
  for (auto& t : reconnectors) t.join();

  // The outage, flow by flow.
  double worstRecovery = 0;
  std::size_t affectedFlows = 0, unrecovered = 0;
  std::uint64_t lostInFlight = 0, lostInGap = 0, lostLater = 0, lostUntouched = 0, lostOther = 0;
  std::uint64_t untouchedGone = 0, untouchedDrops = 0, movedClients = 0;
  for (auto& c : clients) {
    const Flow& f = c->flow;
    bool hit = affected(*c);
    std::int64_t back = hit ? recoveredAt(*c) : 0;
    // The send time of the first packet that got through after the kill.
    std::int64_t backSent = 0;
    if (hit) {
      ++affectedFlows;
      if (back == 0) {
        ++unrecovered;
      } else {
        worstRecovery = std::max(worstRecovery, secondsSince(killedAt, back));
        for (std::size_t s = 0; s < f.sentAt.size() && backSent == 0; ++s) {
          if (f.sentAt[s] > killedAt && s < f.arrived.size() && f.arrived[s] != 0) backSent = f.sentAt[s];
        }
      }
    } else {
      untouchedGone += c->peerGone;
      untouchedDrops += c->drops;
    }
    if (nodeAtKill[c->id] == kKilled) ++movedClients;
    for (std::size_t s = 0; s < f.sentAt.size(); ++s) {
      if (s < f.arrived.size() && f.arrived[s] != 0) continue;
      if (!hit) {
        ++lostUntouched;
      } else if (f.sentAt[s] <= killedAt) {
        ++lostInFlight;
      } else if (backSent == 0 || f.sentAt[s] < backSent) {
        ++lostInGap;
      } else if (f.sentAt[s] <= steadyUntil) {
        ++lostLater;
      } else {
        ++lostOther;
      }
    }
  }
  auto untouched = [&](const Client& c) { return !affected(c); };
  std::int64_t second = 1'000'000'000;
  Percentiles calmBefore = latency(killedAt - 2 * second, killedAt, -1, untouched);
  Percentiles calmDuring = latency(killedAt, killedAt + static_cast<std::int64_t>((worstRecovery + 1) * 1e9), -1, untouched);
  (void)afterOutage;

  std::printf("forwarding latency, steady load, %lld s:\n", static_cast<long long>(settings.latencyTime.count()));
  std::printf("  through the mesh: median %.0f us, 99th percentile %.0f us (%zu packets)\n", mesh.median, mesh.p99,
              mesh.samples);
  std::printf("  direct path:      median %.0f us, 99th percentile %.0f us (%zu packets)\n", direct.median, direct.p99,
              direct.samples);
  std::printf("  the mesh adds %.0f us at the median (goal: under 200 us); cores busy: %s\n", mesh.median - direct.median,
              busy.c_str());
  std::printf("packets/s through the mesh (%d crossing bridges flooding their phones, %d in flight each): %.0f\n",
              settings.pairs / 2, settings.window, static_cast<double>(meshSentAfter - meshSentBefore) / floodSeconds);
  std::printf("relay %d killed (SIGKILL) under the steady load; its %llu clients went to the next relay of the region:\n",
              kKilled, static_cast<unsigned long long>(movedClients));
  if (unrecovered > 0) {
    std::printf("  %zu of %zu flows with an end on it did not deliver again\n", unrecovered, affectedFlows);
  } else {
    std::printf("  every one of the %zu flows with an end on it delivered again within %.2f s of the kill (goal: 5 s)\n",
                affectedFlows, worstRecovery);
  }
  std::printf("  packets lost on those flows: %llu in flight at the kill, %llu sent into the gap before the flow was "
              "back (answered not-here, or on the dead connection), %llu after it was back\n",
              static_cast<unsigned long long>(lostInFlight), static_cast<unsigned long long>(lostInGap),
              static_cast<unsigned long long>(lostLater));
  std::printf("  clients of the other relays (%zu flows untouched): %llu packets lost, %llu peer-gone notices, %llu "
              "connections dropped; latency median %.0f us / 99th %.0f us in the 2 s before, %.0f us / %.0f us "
              "until the last flow was back and 1 s more\n",
              clients.size() - affectedFlows, static_cast<unsigned long long>(lostUntouched),
              static_cast<unsigned long long>(untouchedGone), static_cast<unsigned long long>(untouchedDrops),
              calmBefore.median, calmBefore.p99, calmDuring.median, calmDuring.p99);
  if (healed) {
    std::printf("relay %d started again: listening after %.2f s, the mesh whole again %.2f s after it listened "
                "(%.2f s after the start; goal: 5 s)\n",
                kKilled, secondsSince(restartAt, listeningAt), secondsSince(listeningAt, healedAt),
                secondsSince(restartAt, healedAt));
  } else {
    std::printf("relay %d started again: the mesh did NOT heal within 30 s\n", kKilled);
  }
  std::printf("  packets lost in the 2 s after, or in flight at the end: %llu\n",
              static_cast<unsigned long long>(lostOther));
  for (int i = 0; i < kRelays; ++i) {
    Json f = figuresOf(i);
    if (!f.is_object()) continue;
    std::printf("  relay %d: %llu clients, mesh packets sent %llu, received %llu, peers up %llu\n", i,
                f["clients"].get<unsigned long long>(), f["mesh"]["packets_sent"].get<unsigned long long>(),
                f["mesh"]["packets_received"].get<unsigned long long>(), f["mesh"]["peers_up"].get<unsigned long long>());
    std::string dropped;
    for (const auto& [name, count] : f["drops"].items()) {
      if (count.get<unsigned long long>() != 0) dropped += " " + name + "=" + std::to_string(count.get<unsigned long long>());
    }
    for (const auto& [name, count] : f["packet_drops"].items()) {
      if (count.get<unsigned long long>() != 0) dropped += " " + name + "=" + std::to_string(count.get<unsigned long long>());
    }
    for (const auto& [name, count] : f["mesh"]["drops"].items()) {
      if (count.get<unsigned long long>() != 0) dropped += " mesh_" + name + "=" + std::to_string(count.get<unsigned long long>());
    }
    if (!dropped.empty()) std::printf("    (since its start:%s)\n", dropped.c_str());
  }
  for (auto& c : clients) {
    if (c->ssl != nullptr) SSL_free(c->ssl);
    if (c->fd >= 0) ::close(c->fd);
  }
  for (auto& r : relays) {
    r.process->signal(SIGTERM);
    r.process->wait();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
