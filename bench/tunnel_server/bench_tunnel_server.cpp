// Figures of the tunnel server through a test relay on loopback: a phone dials port 4100, sends
// an "info" command line, reads the response line and the close.
//   - median and 99th percentile of one exchange with one phone;
//   - exchanges per second with 32 phones at once, each on its own key, with the number refused
//     (a response that is not ok) and lost (no response).
// Run it inside a private network namespace:
//   unshare --net -- bash -c 'ip link set lo up; build/linux/bench/tunnel_server/bench_tunnel_server'

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/version.h"
#include "protocol/command.h"
#include "protocol/response.h"
#include "relay.h"
#include "state/store.h"
#include "tunnel/server.h"

namespace {

using namespace velon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A single process holds both ends: main starts the relay, pairs 33 phones by adding their public
// keys to the store, starts the server and waits until the relay has the bridge's key connected.
// The server's address then goes to singlePhone, which times exchanges one after another, and to
// manyPhones, which runs one thread per phone. Both rest on exchange, which dials anew for each
// command and sorts what happened into an Outcome. A setup step that fails ends the process
// through die.
constexpr int kSingleExchanges = 3000;
constexpr int kWarmUp = 50;
constexpr int kPhones = 32;
constexpr auto kConcurrentDuration = 5s;

void die(const std::string& what, const Error& err) {
  std::fprintf(stderr, "bench_tunnel_server: %s: %s\n", what.c_str(), err.text().c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  // The dereference below relies on die not returning. The Result is taken by value so that
  // move-only content, such as an endpoint pointer, can be moved out.
  if (!r) die(what, r.error());
  return std::move(*r);
}

// The key stays beside the endpoint because main derives the public key from it when pairing. The
// unique_ptr makes a Phone movable but not copyable.
struct Phone {
  tunnelnet::NodePrivateKey key;
  std::unique_ptr<tunnelnet::Endpoint> endpoint;
};

Phone startPhone(const tunnelnet::derp::Region& region) {
  tunnelnet::EndpointOptions options;
  options.privateKey = must(tunnelnet::generateNodePrivateKey(), "phone key");
  options.presharedKey = must(tunnelnet::generatePresharedKey(), "phone psk");
  options.region = region;
  // Copies the key before options is moved into Endpoint::start on the next line; reading it
  // afterwards would use a moved-from object.
  Phone phone{options.privateKey, nullptr};
  phone.endpoint = must(tunnelnet::Endpoint::start(Context::background(), std::move(options)), "start phone");
  return phone;
}

// Lost covers a failed dial, write, read or decode. Refused means a response was decoded but is
// not ok or carries no bridge part.
enum class Outcome { Answered, Refused, Lost };

Outcome exchange(Phone& phone, const std::string& bridgeAddress) {
  // Shared by all phone threads, so it is atomic; each command in a run gets its own id, starting
  // with "bench-1".
  static std::atomic<long> counter{0};
  protocol::Command command;
  command.version = protocol::kProtocolVersion;
  command.id = "bench-" + std::to_string(++counter);
  command.issuedAt = now();
  command.expiresAt = command.issuedAt + 60s;
  command.action = "info";
  auto conn = phone.endpoint->dial(Context::background(), bridgeAddress, tunnel::kCommandPort);
  if (!conn) return Outcome::Lost;
  (*conn)->setDeadline(Clock::now() + 30s);
  if (!(*conn)->write(protocol::encodeCommand(command) + "\n")) return Outcome::Lost;
  std::string answer;
  std::uint8_t buffer[2048];
  // Reads until the server closes, so a measured exchange includes the close. Any error other than
  // end of file counts as Lost, even if part of the answer has arrived.
  for (;;) {
    auto n = (*conn)->read(buffer);
    if (!n) {
      if (!is(n.error(), kEndOfFile)) return Outcome::Lost;
      break;
    }
    answer.append(reinterpret_cast<const char*>(buffer), *n);
  }
  auto response = protocol::decodeResponse(answer);
  if (!response) return Outcome::Lost;
  return response->ok && response->bridge ? Outcome::Answered : Outcome::Refused;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void singlePhone(Phone& phone, const std::string& address) {
  // Untimed rounds first, so that the cost of first contact stays out of the samples. An
  // unanswered exchange, here or below, stops the benchmark, so the figures cover answered ones
  // alone.
  for (int i = 0; i < kWarmUp; ++i) {
    if (exchange(phone, address) != Outcome::Answered) die("warm-up exchange", Error("not answered"));
  }
  std::vector<Clock::duration> times;
  times.reserve(kSingleExchanges);
  for (int i = 0; i < kSingleExchanges; ++i) {
    auto started = Clock::now();
    if (exchange(phone, address) != Outcome::Answered) die("exchange", Error("not answered"));
    times.push_back(Clock::now() - started);
  }
  std::sort(times.begin(), times.end());
  // The indexes need sorted times: with 3000 samples the median is element 1500, p99 is element
  // 3000 * 99 / 100 = 2970, and the maximum is element 2999.
  std::printf("info exchange, one phone (%d exchanges): median %.3f ms, p99 %.3f ms, max %.3f ms\n", kSingleExchanges,
              ms(times[times.size() / 2]), ms(times[times.size() * 99 / 100]), ms(times.back()));
}

void manyPhones(std::vector<Phone>& phones, const std::string& address) {
  // One exchange per phone, in turn and uncounted, shows that every phone is answered before the
  // load begins.
  for (auto& phone : phones) {
    if (exchange(phone, address) != Outcome::Answered) die("first exchange", Error("not answered"));
  }
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> answered{0}, refused{0}, lost{0};
  std::vector<std::thread> threads;
  for (auto& phone : phones) {
    // The pointer is copied into the lambda, so each thread keeps its own phone and no two threads
    // share an endpoint. The vector must not grow while the threads run.
    threads.emplace_back([&, p = &phone] {
      while (!go) std::this_thread::yield();
      // stop is looked at only between exchanges, so one that is under way finishes and is still
      // counted.
      while (!stop) {
        switch (exchange(*p, address)) {
          case Outcome::Answered: ++answered; break;
          case Outcome::Refused: ++refused; break;
          case Outcome::Lost: ++lost; break;
        }
      }
    });
  }
  auto started = Clock::now();
  go = true;
  std::this_thread::sleep_for(kConcurrentDuration);
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so the time covers the exchanges that ended after stop: if the last one
  // ends 0.2 s late, the count is divided by 5.2 s, not 5 s. Only answered exchanges enter the
  // rate.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("info exchange, %d phones at once, each on its own key: %.0f exchanges/s (%ld answered in %.1f s, "
              "%ld refused, %ld lost)\n",
              kPhones, static_cast<double>(answered) / seconds, answered.load(), seconds, refused.load(), lost.load());
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dirTemplate[] = "/tmp/bench-tunnel-server-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  std::filesystem::path dir = dirTemplate;

  testrelay::RelayOptions relayOptions;
  auto relay = must(testrelay::Relay::start(relayOptions), "start relay");
  auto region = relay->region();
  std::printf("relay: %s on loopback port %u\n", relayOptions.tls ? "TLS" : "plain TCP", relay->port());

  auto store = must(state::Store::Open((dir / "state").string(), "Bench Bridge"), "open state");
  std::string regionFile = (dir / "region.json").string();
  if (auto written = writeFile(regionFile, tunnelnet::derp::toWireJson(region), 0600); !written) {
    die("write region file", written.error());
  }

  Phone single = startPhone(region);
  std::vector<Phone> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(startPhone(region));
  // Pointers into phones are taken only now that it is full; an earlier push_back could have moved
  // its elements.
  std::vector<const Phone*> paired = {&single};
  for (const auto& phone : phones) paired.push_back(&phone);
  for (const Phone* phone : paired) {
    state::Client client;
    client.publicKey = phone->key.publicKey().text();
    client.name = "bench phone";
    client.pairedAt = now();
    if (auto added = store->AddClient(client); !added) die("pair phone", added.error());
  }

  tunnel::Options options;
  options.RegionFile = regionFile;
  options.DERPMapURL = relay->relayListUrl();
  options.Version = kProgramVersion;
  // Log lines are formatted as in the bridge, then dropped.
  Logger logger([](std::string_view) {}, LogLevel::Info);
  // One phone here sends thousands of commands a second, far past what the bridge keeps for a
  // phone (kMaxRecordedPerPhone); that bound is not what this measures.
  auto replay = std::make_shared<protocol::ReplayCache>(protocol::ReplayLimits{
      .perPhone = std::numeric_limits<std::size_t>::max(), .total = std::numeric_limits<std::size_t>::max()});
  tunnel::Server server(store, executor::Executor(), replay, logger, options);
  if (auto started = server.Start(Context::background()); !started) die("start tunnel server", started.error());
  // The loop below asks the relay for this key every 5 ms, so no phone dials before the bridge can
  // be reached there.
  auto bridgeKey = must(store->NodeKey(), "node key").publicKey();
  while (!relay->isConnected(bridgeKey)) std::this_thread::sleep_for(5ms);
  std::string address = server.Address();

  singlePhone(single, address);
  manyPhones(phones, address);

  // The phones and the server close while the relay still runs; it stops last.
  for (auto& phone : phones) (void)phone.endpoint->close();
  (void)single.endpoint->close();
  (void)server.Close();
  relay->stop();
  // Passing an error_code keeps a failed cleanup from throwing after the results are printed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
