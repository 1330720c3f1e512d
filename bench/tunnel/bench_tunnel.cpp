// Figures of the tunnel endpoint through a test relay on loopback:
//   - a command-sized exchange (connect to port 4100, send a 200-byte line, receive a 300-byte
//     line, close): median and 99th percentile with one phone, exchanges per second with 32
//     phones at once;
//   - resident memory of a started, idle endpoint above the process's baseline;
//   - bulk throughput through the tunnel, each direction.
// Run it inside a private network namespace:
//   unshare --net -- bash -c 'ip link set lo up; build/linux/bench/tunnel/bench_tunnel'

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "tunnelnet/endpoint/endpoint.h"

namespace {

using namespace velon;
using namespace velon::tunnelnet;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kCommandPort = 4100;
constexpr std::uint16_t kSinkPort = 4101;
constexpr std::uint16_t kSourcePort = 4102;
// Both sizes include the closing newline: 199 letters and "\n" make the 200-byte request.
constexpr std::size_t kRequestSize = 200;
constexpr std::size_t kResponseSize = 300;
constexpr int kSingleExchanges = 3000;
constexpr int kPhones = 32;
constexpr auto kConcurrentDuration = 5s;
// 67,108,864 bytes, exactly 1024 buffers of 64 KiB. The bulk loops step by whole buffers, so a
// total that is no multiple of the buffer would send more than the figure divides by.
constexpr std::size_t kBulkBytes = 64u << 20;

// std::exit flushes standard output, so figures printed before the failure are kept.
void die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "bench_tunnel: %s: %s\n", what.c_str(), err.text().c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

// A line of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile").
long statusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // From "VmRSS:  5120 kB" stol skips the blanks and stops at the unit, giving 5120.
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

Status readLine(Connection& conn, std::string& line) {
  line.clear();
  std::uint8_t buffer[512];
  // A line may arrive in pieces, say 200 bytes and then 100, so reading goes on until the last
  // byte so far is the newline. Only that last byte is looked at: this suits one line per
  // direction, not several sent in a row. The test for empty comes first because back() needs a
  // character.
  while (line.empty() || line.back() != '\n') {
    auto n = VELON_TRY(conn.read(buffer));
    line.append(reinterpret_cast<const char*>(buffer), n);
  }
  return {};
}

// The bridge side of a command: one line in, one line out, close.
void serveCommand(Connection& conn) {
  // Built once and only read afterwards, so handlers running at the same time can share it.
  static const std::string response = std::string(kResponseSize - 1, 'r') + "\n";
  std::string line;
  if (!readLine(conn, line)) return;
  (void)conn.write(response);
}

void sink(Connection& conn) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Throws the data away until a read fails, which is also how the end of the stream shows. The
  // bulk measurement relies on this loop ending.
  while (conn.read(buffer)) {
  }
}

void source(Connection& conn) {
  std::vector<std::uint8_t> buffer(64 * 1024, 0x5a);
  // Sends the full amount unless the phone goes away first, in which case it stops quietly; the
  // receiver counts what came.
  for (std::size_t sent = 0; sent < kBulkBytes; sent += buffer.size()) {
    if (!conn.write(std::span(buffer))) return;
  }
}

EndpointOptions baseOptions(const derp::Region& region) {
  EndpointOptions options;
  // Keys are generated at each call, so every endpoint, the phones included, has an identity of
  // its own.
  options.privateKey = must(generateNodePrivateKey(), "key");
  options.presharedKey = must(generatePresharedKey(), "psk");
  options.region = region;
  return options;
}

std::unique_ptr<Endpoint> startBridge(const derp::Region& region) {
  EndpointOptions options = baseOptions(region);
  // Any key is let in, so phones with keys made on the spot need no pairing.
  options.admit = [](const NodePublicKey&) { return true; };
  options.servedPorts = {{kCommandPort, kSourcePort}};
  // The port alone picks the handler; a port without one gets an empty handler.
  options.onConnection = [](std::uint16_t port) -> ConnectionHandler {
    if (port == kCommandPort) return serveCommand;
    if (port == kSinkPort) return sink;
    if (port == kSourcePort) return source;
    return {};
  };
  return must(Endpoint::start(Context::background(), std::move(options)), "start bridge");
}

Status commandExchange(Endpoint& phone, const std::string& bridgeAddress) {
  static const std::string request = std::string(kRequestSize - 1, 'q') + "\n";
  // Each exchange dials anew, so its time covers connect, request, response and close over a
  // tunnel the endpoint keeps between calls.
  auto conn = VELON_TRY(phone.dial(Context::background(), bridgeAddress, kCommandPort));
  VELON_TRY(conn->write(request));
  std::string line;
  VELON_TRY(readLine(*conn, line));
  // Only the length is checked, newline included; the content is not compared.
  if (line.size() != kResponseSize) return fail("short response");
  return conn->close();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void singlePhone(const derp::Region& region, Endpoint& bridge) {
  auto phone = must(Endpoint::start(Context::background(), baseOptions(region)), "start phone");
  auto address = bridge.addressText();
  for (int i = 0; i < 50; ++i) {  // handshake and warm-up
    // One failure ends the program here and in the timed loop, as a median over fewer exchanges
    // would not be comparable. The concurrent run counts its failures instead.
    if (auto s = commandExchange(*phone, address); !s) die("warm-up exchange", s.error());
  }
  std::vector<Clock::duration> times;
  times.reserve(kSingleExchanges);
  for (int i = 0; i < kSingleExchanges; ++i) {
    auto started = Clock::now();
    if (auto s = commandExchange(*phone, address); !s) die("exchange", s.error());
    times.push_back(Clock::now() - started);
  }
  // The figures are picks from the sorted list: of 3000 times, index 1500 is the median and index
  // 2970 the 99th percentile, with 29 slower ones behind it.
  std::sort(times.begin(), times.end());
  std::printf("command exchange, one phone (%d exchanges): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              kSingleExchanges, ms(times[times.size() / 2]), ms(times[times.size() * 99 / 100]), ms(times.back()));
}

void manyPhones(const derp::Region& region, Endpoint& bridge) {
  std::vector<std::unique_ptr<Endpoint>> phones;
  auto address = bridge.addressText();
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(must(Endpoint::start(Context::background(), baseOptions(region)), "start phone"));
    // One exchange for each phone before the clock starts keeps its handshake out of the rate.
    if (auto s = commandExchange(*phones.back(), address); !s) die("first exchange", s.error());
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (auto& phone : phones) {
    // The pointer is captured by value because the loop variable changes; the flags and counters
    // are captured by reference, so the threads must be joined before this function returns.
    threads.emplace_back([&, p = phone.get()] {
      while (!go) std::this_thread::yield();
      while (!stop) {
        if (commandExchange(*p, address)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  // The threads spin on go until all have been created, so none works before the clock is read.
  auto started = Clock::now();
  go = true;
  std::this_thread::sleep_for(kConcurrentDuration);
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins: an exchange under way at stop still finishes and is counted, so its time
  // has to count too. With 50,000 done in 5.0 s the rate is 10,000 a second.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("command exchange, %d phones at once: %.0f exchanges/s (%ld in %.1f s, %ld failed)\n", kPhones,
              static_cast<double>(done) / seconds, done.load(), seconds, failed.load());
}

void bulk(const derp::Region& region, Endpoint& bridge) {
  auto phone = must(Endpoint::start(Context::background(), baseOptions(region)), "start phone");
  auto address = bridge.addressText();
  {
    auto conn = must(phone->dial(Context::background(), address, kSinkPort), "dial sink");
    std::vector<std::uint8_t> buffer(64 * 1024, 0xa5);
    // Started after the dial, so connection setup is not part of the throughput.
    auto started = Clock::now();
    for (std::size_t sent = 0; sent < kBulkBytes; sent += buffer.size()) {
      if (auto s = conn->write(std::span(buffer)); !s) die("bulk write", s.error());
    }
    (void)conn->closeWrite();
    // The closed write side ends the sink's loop, and only then does the read below return.
    // Without it both sides would wait for each other; without the read the clock could stop while
    // data is still on its way.
    std::uint8_t byte;
    (void)conn->read(std::span(&byte, 1));  // the sink's close: everything arrived
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The rate is in millions of bytes, the amount in MiB: 64 MiB in 0.5 s is 134.2 MB/s.
    std::printf("bulk, phone to bridge: %.1f MB/s (%zu MiB)\n", static_cast<double>(kBulkBytes) / 1e6 / seconds,
                kBulkBytes >> 20);
  }
  {
    auto conn = must(phone->dial(Context::background(), address, kSourcePort), "dial source");
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Counts what really arrived, so a transfer that breaks off shows a smaller amount instead of
    // ending the program.
    std::size_t received = 0;
    auto started = Clock::now();
    while (auto n = conn->read(buffer)) received += *n;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("bulk, bridge to phone: %.1f MB/s (%zu MiB)\n", static_cast<double>(received) / 1e6 / seconds,
                received >> 20);
  }
}

// In a process of its own, started afresh, so that its baseline is this program's bare
// process with its libraries loaded, as any run of it would have.
void idleMemory(const derp::Region& region) {
  // Must be read before the endpoint exists, since all later figures are differences from these.
  long before = statusKiB("VmRSS"), anonBefore = statusKiB("RssAnon"), fileBefore = statusKiB("RssFile");
  auto endpoint = must(Endpoint::start(Context::background(), baseOptions(region)), "start endpoint");
  std::this_thread::sleep_for(1s);  // logged in to the relay, idle
  long after = statusKiB("VmRSS");
  std::printf("idle endpoint: %ld KiB resident above the process baseline (%ld KiB before, %ld KiB after; "
              "anonymous +%ld KiB, library pages +%ld KiB)\n",
              after - before, before, after, statusKiB("RssAnon") - anonBefore, statusKiB("RssFile") - fileBefore);
  // Puts the figures out before the optional pause, also when standard output is a pipe and so
  // buffered.
  std::fflush(stdout);
  if (std::getenv("BENCH_TUNNEL_HOLD")) std::this_thread::sleep_for(5s);  // time to read smaps
}

// Reads the relay's region from standard input and measures there.
int idleMemoryProcess() {
  // Reads to the end of the input, which comes only when every write end of the pipe is closed;
  // until then this process waits and has started nothing.
  std::string json;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) json.append(buffer, static_cast<std::size_t>(n));
  idleMemory(must(derp::parseRegion(json), "region"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  // Has to come before the pipe and the fork, or the child would start a child of its own.
  if (only == "idle-memory") return idleMemoryProcess();
  // Without an argument all parts run; "single", "many" or "bulk" picks one. The memory process
  // runs in either case.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  // The memory process runs this program again and waits for the relay's region on a pipe.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // Forked before the relay or an endpoint is started, while there is little to copy. The child
  // first closes its write end, because a copy left open would keep its own read from ever
  // reaching the end.
  pid_t child = fork();
  if (child == 0) {
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::execl("/proc/self/exe", argv[0], "idle-memory", static_cast<char*>(nullptr));
    // Reached only if execl failed. _Exit leaves without flushing buffers or running exit handlers
    // copied from the parent.
    std::_Exit(127);
  }
  ::close(fds[0]);

  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start relay");
  auto region = relay->region();
  std::printf("relay: %s on loopback port %u\n", relayOptions.tls ? "TLS" : "plain TCP", relay->port());
  // The region is known only now that the relay runs, which is why the child was left waiting on
  // the pipe.
  auto json = derp::toWireJson(region);
  (void)!::write(fds[1], json.data(), json.size());
  ::close(fds[1]);
  // The write end is closed by now; otherwise parent and child would wait for each other. Waiting
  // here also finishes the memory measurement before the bridge and phones load the machine and
  // the relay.
  waitpid(child, nullptr, 0);

  auto bridge = startBridge(region);
  if (wanted("single")) singlePhone(region, *bridge);
  if (wanted("many")) manyPhones(region, *bridge);
  if (wanted("bulk")) bulk(region, *bridge);
  (void)bridge->close();
  // The relay goes last, after the bridge that is connected through it.
  relay->stop();
  return 0;
}
