// velon-test-relay: runs the test relay until interrupted (or for --exit-after seconds),
// printing the relay list that names it and optionally writing it, the region record and the
// port to files for scripts.

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/logger.h"
#include "relay.h"

namespace {

// Set by the signal handler and polled by the wait loop in run(), so the handler does nothing but
// store a flag.
std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted = true; }

// An empty path means the output was not asked for and counts as success, so run() can pass each
// file flag without testing it first.
velon::Status writeOutput(const std::string& path, const std::string& text, std::string_view what) {
  if (path.empty()) return {};
  return velon::writeFileAtomic(path, text, 0644,
                                {.write = "write " + std::string(what), .secure = {}, .replace = "replace " + std::string(what)});
}

// Returns 0 after a normal stop or a help request, 2 for bad arguments, and 1 when the relay
// cannot start or an output file cannot be written.
int run(int argc, char** argv) {
  using namespace velon;
  std::string listen = "127.0.0.1";
  std::int64_t port = 0;
  // The default follows the build: where TLS is not available the relay starts as plain TCP
  // without needing the flag.
  bool plain = !testrelay::tlsAvailable();
  std::string hostName = "127.0.0.1";
  std::int64_t regionID = 900;
  std::string regionCode = "test";
  std::string regionName = "Velon test relay";
  std::string regionFile, relayListFile, portFile;
  std::int64_t exitAfter = 0;
  bool verbose = false;

  FlagSet flags("velon-test-relay", std::cerr);
  flags.addString("listen", &listen, "IP address to listen on (loopback unless you mean otherwise)");
  flags.addInt("port", &port, "TCP port; 0 picks a free one");
  flags.addBool("plain", &plain, "serve plain TCP instead of TLS");
  flags.addString("hostname", &hostName, "host name the region record and the certificate give");
  flags.addInt("region-id", &regionID, "region ID of the relay list");
  flags.addString("region-code", &regionCode, "region code of the relay list");
  flags.addString("region-name", &regionName, "region name of the relay list");
  flags.addString("region-file", &regionFile, "write the region record to this file");
  flags.addString("relay-list-file", &relayListFile, "write the relay list to this file");
  flags.addString("port-file", &portFile, "write the port to this file once listening");
  flags.addInt("exit-after", &exitAfter, "stop after this many seconds; 0 runs until interrupted");
  flags.addBool("verbose", &verbose, "log every connection event");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rest = flags.parse(args);
  // The parser reports a help request as an error too, so it is told apart here to exit with 0.
  if (!rest) return is(rest.error(), kHelpRequested) ? 0 : 2;
  // The range check must come before the cast to 16 bits below, which would otherwise turn 70000
  // into port 4464 without a word.
  if (!rest->empty() || port < 0 || port > 65535) {
    std::cerr << "velon-test-relay: unexpected arguments\n";
    flags.printUsage();
    return 2;
  }

  testrelay::RelayOptions options;
  options.listenHost = listen;
  options.port = static_cast<std::uint16_t>(port);
  options.tls = !plain;
  options.hostName = hostName;
  options.regionID = static_cast<int>(regionID);
  options.regionCode = regionCode;
  options.regionName = regionName;
  options.logger = Logger::toStdout(verbose ? LogLevel::Debug : LogLevel::Info);
  auto relay = testrelay::Relay::start(options);
  if (!relay) {
    std::cerr << "Error: " << relay.error().text() << "\n";
    return 1;
  }
  auto list = (*relay)->relayList();
  auto region = (*relay)->region();
  // The braces run the three writes in order before the loop looks at the first status, so one
  // failure does not keep the later files from being tried. The port file comes last: a script
  // that waits for it finds the other two already attempted, and the relay already listening.
  for (auto status : {writeOutput(regionFile, toFileJson(tunnelnet::derp::toJson(region)), "region file"),
                      writeOutput(relayListFile, toFileJson(tunnelnet::derp::toJson(list)), "relay list file"),
                      writeOutput(portFile, std::to_string((*relay)->port()) + "\n", "port file")}) {
    if (!status) {
      std::cerr << "Error: " << status.error().text() << "\n";
      return 1;
    }
  }
  // std::endl flushes, so a script reading this through a pipe gets the list before the wait below
  // begins.
  std::cout << "relay list: " << (*relay)->relayListUrl() << "\n" << tunnelnet::derp::toWireJson(list) << std::endl;

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  Context root = exitAfter > 0 ? Context::background().withTimeout(std::chrono::seconds(exitAfter))
                               : Context::background();
  // Wakes every 200 ms to look at the flag, so a signal is noticed within about that time; a
  // deadline from --exit-after ends the wait itself.
  while (!interrupted && !root.waitFor(std::chrono::milliseconds(200))) {
  }
  (*relay)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
