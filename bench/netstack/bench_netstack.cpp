// Two stacks wired back to back in memory (each one's output delivers straight into the
// other), each with its own timer thread as in production. Prints the latency and CPU cost of
// a command-sized exchange and the bulk throughput.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnelnet/netstack/stack.h"

using namespace velon;
using namespace velon::tunnelnet::netstack;
using namespace std::chrono_literals;

namespace {

const Ipv4Address kClient(100, 64, 0, 1);
const Ipv4Address kServer(100, 64, 0, 2);
constexpr std::uint16_t kPort = 4100;

// Processor time of all threads of the process together, so the difference of two calls covers
// both stacks and both application sides.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Hands accepted connections from the listen callback to the thread that serves them. pop blocks
// without a limit until one arrives.
class Queue {
 public:
  void push(std::shared_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(c));
    changed_.notify_one();
  }
  std::shared_ptr<Connection> pop() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping too, so a connection pushed before pop was called
    // is not missed.
    changed_.wait(lock, [&] { return !items_.empty(); });
    auto c = items_.front();
    items_.pop_front();
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Connection>> items_;
};

// Both stacks and the queue live together because the callbacks set in makePair reach all three
// through one pointer.
struct Pair {
  std::unique_ptr<Stack> client;
  std::unique_ptr<Stack> server;
  Queue accepted;
};

// The pair is on the heap because the callbacks keep its raw address: it must not move, and must
// outlive all traffic.
std::unique_ptr<Pair> makePair() {
  auto pair = std::make_unique<Pair>();
  Pair* p = pair.get();
  StackOptions c;
  c.address = kClient;
  // The other stack is looked up when a packet is sent, not here, so the client can be created
  // while the server is still null. No packet may leave before both exist.
  c.output = [p](std::span<const std::uint8_t> packet, const PeerId&) { p->server->deliver(packet); };
  StackOptions s;
  s.address = kServer;
  s.output = [p](std::span<const std::uint8_t> packet, const PeerId&) { p->client->deliver(packet); };
  p->client = std::move(Stack::create(c).value());
  p->server = std::move(Stack::create(s).value());
  (void)p->server->listen({{kPort, kPort}},
                          [p](std::shared_ptr<Connection> conn) { p->accepted.push(std::move(conn)); });
  return pair;
}

// One read may return less than asked, for example 120 and then 80 of 200 bytes, so it loops until
// n have arrived. The buffer must hold at least n bytes; false means a read failed first.
bool readExactly(Connection& conn, std::vector<std::uint8_t>& buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.read(std::span<std::uint8_t>(buffer).subspan(got, n - got));
    if (!r) return false;
    got += *r;
  }
  return true;
}

// Each run opens a new connection. The server thread serves them one after another and expects
// exactly as many as the client loop makes.
void exchanges(int runs) {
  auto pair = makePair();
  std::thread server([&] {
    std::vector<std::uint8_t> buffer(200);
    std::vector<std::uint8_t> answer(300, 'a');
    for (int i = 0; i < runs; ++i) {
      auto conn = pair->accepted.pop();
      // The whole command is awaited before answering, so the two directions follow each other as
      // in a request and its reply.
      if (!readExactly(*conn, buffer, 200)) std::fprintf(stderr, "server read failed\n");
      (void)conn->write(answer);
      (void)conn->close();
    }
  });
  std::vector<double> micros;
  std::vector<std::uint8_t> command(200, 'c');
  std::vector<std::uint8_t> buffer(1000);
  double cpuStart = cpuSeconds();
  auto wallStart = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    // The measured time runs from before connect until after close, so it includes setting up the
    // connection.
    auto start = std::chrono::steady_clock::now();
    auto conn = pair->client->connect(Context::background(), kServer, kPort);
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
      break;
    }
    (void)(*conn)->write(command);
    std::size_t got = 0;
    // The server closes after its answer, which ends this loop with a failed read; the byte count
    // then shows whether all 300 arrived.
    for (;;) {
      auto r = (*conn)->read(buffer);
      if (!r) break;
      got += *r;
    }
    (void)(*conn)->close();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (got != 300) std::fprintf(stderr, "short answer: %zu bytes\n", got);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  double cpu = cpuSeconds() - cpuStart;
  server.join();
  std::sort(micros.begin(), micros.end());
  // Without a finished run there is no median to index and nothing to divide by.
  if (micros.empty()) return;
  std::printf("exchange (connect, 200 B out, 300 B back, close), %zu runs:\n", micros.size());
  // With 2000 sorted times these are the entries at index 1000 and 1980.
  std::printf("  latency median %.1f us, p99 %.1f us\n", micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
  // Totals are in seconds: 0.1 s of processor time over 2000 runs prints as 50 us.
  std::printf("  CPU %.1f us per exchange (both stacks and both application threads), wall %.1f us\n",
              cpu / static_cast<double>(micros.size()) * 1e6, wall / static_cast<double>(micros.size()) * 1e6);
}

// Writing has its own thread while this one reads, so data is drained as it is sent and the
// transfer is not limited by what the buffers hold.
void bulk(std::size_t total) {
  auto pair = makePair();
  auto conn = pair->client->connect(Context::background(), kServer, kPort);
  if (!conn) return;
  // Taken before the clocks start, which keeps connection setup out of the throughput.
  auto server = pair->accepted.pop();
  double cpuStart = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(64 * 1024, 'b');
    // Counts whole chunks, so a total that is not a multiple of 64 KiB is rounded up; 256 MiB
    // makes 4096 writes.
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!(*conn)->write(chunk)) break;
    }
    (void)(*conn)->closeWrite();
  });
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t received = 0;
  // Ends once the writer has closed its side and everything sent before has been read.
  for (;;) {
    auto r = server->read(buffer);
    if (!r) break;
    received += *r;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpuSeconds() - cpuStart;
  writer.join();
  // The size is in units of 2^20 bytes but the rate in units of 10^6: 256 MiB in one second prints
  // as 268.4 MB/s.
  std::printf("bulk, one way, %zu MiB: %.1f MB/s (CPU %.2f s for %.2f s of wall time)\n",
              received >> 20, static_cast<double>(received) / seconds / 1e6, cpu, seconds);
}

}  // namespace

int main() {
  exchanges(2000);
  bulk(256u << 20);
  return 0;
}
