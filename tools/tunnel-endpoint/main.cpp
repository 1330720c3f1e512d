// velon-tunnel-endpoint: a tunnel endpoint for tests and local trials. It homes in the region of
// a region file, admits the public keys named on its command line and serves a line echo on one
// TCP port inside the tunnel. It prints its address text and tunnel address, then runs until
// interrupted.
//
// The keys are read from files, not taken as option values: a command line is visible to every
// user of the machine.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "tunnelnet/endpoint/endpoint.h"

namespace {

using namespace velon;
using namespace velon::tunnelnet;

// Set by the signal handler and polled by the wait loop in run; the handler does nothing else
// because little is permitted inside one.
std::atomic<bool> interrupted{false};
extern "C" void onSignal(int) { interrupted = true; }

// Strips trailing newlines, carriage returns and spaces, so a key saved by an editor or echo still
// parses: "key \r\n" becomes "key". Leading blanks and tabs are kept.
Result<std::string> readKeyFile(const std::string& path) {
  auto text = VELON_TRY(readFile(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Echoes each line back until the peer closes its side.
void echoLines(Connection& conn) {
  // Holds bytes received after the last newline, because a read can end anywhere. Reads of "he"
  // and "llo\nwo" echo "hello\n" and leave "wo" for the next round; an unfinished line is dropped
  // when the connection ends.
  std::string pending;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = conn.read(buffer);
    if (!n) return;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // The view points into pending, so the erase has to wait until the write has returned.
      std::string_view line(pending.data(), end + 1);
      if (!conn.write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) return;
      pending.erase(0, end + 1);
    }
  }
}

int run(int argc, char** argv) {
  std::string keyFile, pskFile, regionFile, relayList;
  std::int64_t regionID = 0, echoPort = 4100;
  bool debug = false;
  FlagSet flags("velon-tunnel-endpoint", std::cerr);
  flags.addString("key-file", &keyFile, "file holding the node private key (privkey:...)");
  flags.addString("psk-file", &pskFile, "file holding the pre-shared key (psk:...); a new one when empty");
  flags.addString("region-file", &regionFile, "region record to home in; empty: choose from the relay list");
  flags.addString("relay-list", &relayList, "relay list URL, used when no region file is given");
  flags.addInt("region-id", &regionID, "preferred region when choosing from the relay list");
  flags.addInt("echo-port", &echoPort, "TCP port inside the tunnel that echoes lines");
  flags.addBool("debug", &debug, "print the endpoint's messages on standard error");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  if (!rest) return 2;

  auto fatal = [](const Error& err) {
    std::cerr << "Error: " << err.text() << "\n";
    return 1;
  };
  if (keyFile.empty()) return fatal(Error("--key-file is required"));
  if (echoPort < 1 || echoPort > 65535) return fatal(Error("--echo-port must be 1 to 65535"));

  EndpointOptions options;
  auto keyText = readKeyFile(keyFile);
  if (!keyText) return fatal(Error::wrap(keyText.error(), "read node key"));
  auto key = parseNodePrivateKey(*keyText);
  if (!key) return fatal(key.error());
  options.privateKey = *key;
  if (pskFile.empty()) {
    auto psk = generatePresharedKey();
    if (!psk) return fatal(psk.error());
    options.presharedKey = *psk;
  } else {
    auto pskText = readKeyFile(pskFile);
    if (!pskText) return fatal(Error::wrap(pskText.error(), "read pre-shared key"));
    auto psk = parsePresharedKey(*pskText);
    if (!psk) return fatal(psk.error());
    options.presharedKey = *psk;
  }
  if (!regionFile.empty()) {
    auto text = readFile(regionFile);
    if (!text) return fatal(Error::wrap(text.error(), "read relay region"));
    auto json = parseJson(*text);
    if (!json) return fatal(Error::wrap(json.error(), "decode relay region"));
    auto region = derp::regionFromJson(*json);
    if (!region) return fatal(Error::wrap(region.error(), "decode relay region"));
    options.region = *region;
  }
  options.relayListURL = relayList;
  options.preferredRegionID = static_cast<int>(regionID);

  std::set<NodePublicKey> admitted;
  for (const auto& arg : *rest) {
    auto peer = parseNodePublicKey(arg);
    if (!peer) return fatal(peer.error());
    admitted.insert(*peer);
  }
  options.admit = [admitted](const NodePublicKey& peer) { return admitted.contains(peer); };
  auto port = static_cast<std::uint16_t>(echoPort);
  options.servedPorts = {PortRange{port, port}};
  options.onConnection = [](std::uint16_t) -> ConnectionHandler { return echoLines; };
  if (debug) {
    options.log = [](std::string_view message, const std::vector<LogAttr>& attrs) {
      std::cerr << formatLogText(message, attrs) << "\n";
    };
  }

  auto root = Context::background();
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  auto endpoint = Endpoint::start(root, std::move(options));
  if (!endpoint) return fatal(Error::wrap(endpoint.error(), "start tunnel"));
  std::cout << "address " << (*endpoint)->addressText() << "\n"
            << "tunnel-address " << ipv4Text((*endpoint)->tunnelAddress()) << "\n"
            << "public-key " << (*endpoint)->publicKey().text() << "\n"
            << std::flush;
  while (!interrupted) root.waitFor(std::chrono::milliseconds(100));
  auto closed = (*endpoint)->close();
  if (!closed) return fatal(closed.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
