/*
 * Turns command-line words, with a leading options file already spliced in, into a checked
 * RunOptions. Numbers are parsed into 64-bit locals that start at the defaults, checked against
 * their ranges, and then narrowed into the server's options and limits. The first check that fails
 * returns its error, so the caller gets either complete options or none. Whether the relay has a
 * transport is asked apart from parsing, by requireTransport, so a command can parse the options
 * without having a certificate.
 */
#include "run_options.h"

#include <unistd.h>

#include <ostream>

#include "base/flags.h"
#include "options_file.h"

namespace velon::relay {

namespace {

// gethostname may cut a long name off without ending it. The buffer starts zeroed and the call is
// told one byte less, so the last byte stays zero and the string ends. A failure gives an empty
// name, which parseRunOptions refuses unless --hostname supplies one.
std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Both ends are allowed. The flag comes without its dashes: inRange(65536, 0, 65535, "port") fails
// with "--port must be between 0 and 65535".
Status inRange(std::int64_t value, std::int64_t low, std::int64_t high, const std::string& flag) {
  if (value < low || value > high) {
    return fail("--" + flag + " must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
  return {};
}

}  // namespace

// The steps depend on their order: splice in the options file, register the flags, parse, check
// ranges and combinations, copy. `command` appears in the usage text and decides whether a mesh
// needs its key file.
Result<RunOptions> parseRunOptions(const std::vector<std::string>& commandLine, std::ostream& output,
                                   const std::string& command) {
  RunOptions out;
  const std::vector<std::string> args = VELON_TRY(expandOptionsFile(commandLine, out.optionsFile));
  // A leading --options-file has been replaced by the file's options at this point. The flag is
  // still registered so that one given later can be told from an unknown option.
  std::string misplacedOptionsFile;
  ServerOptions& s = out.server;
  RelayLimits& l = s.limits;
  // The locals are signed and wide so that a negative or too large argument reaches the range
  // checks as it was typed. Read straight into 16 bits, 65536 would look like port 0.
  std::int64_t port = 443, nodePort = 0, regionID = s.region.regionID;
  std::int64_t maxClients = static_cast<std::int64_t>(l.maxClients);
  std::int64_t perAddress = static_cast<std::int64_t>(l.maxClientsPerAddress);
  std::int64_t queueBytes = static_cast<std::int64_t>(l.sendQueueBytes);
  std::int64_t budgetBytes = static_cast<std::int64_t>(l.memoryBudgetBytes);
  std::int64_t threads = 0;
  std::int64_t connectionRate = static_cast<std::int64_t>(l.connectionsPerSecond);
  std::int64_t connectionBurst = static_cast<std::int64_t>(l.connectionsBurst);
  std::int64_t addressRate = static_cast<std::int64_t>(l.connectionsPerSecondPerAddress);
  std::int64_t addressBurst = static_cast<std::int64_t>(l.connectionsBurstPerAddress);
  std::string proxies;
  std::int64_t frameSize = static_cast<std::int64_t>(l.maxFrameSize);
  std::int64_t bytesRate = static_cast<std::int64_t>(l.bytesPerSecond);
  std::int64_t bytesBurst = static_cast<std::int64_t>(l.bytesBurst);
  std::int64_t framesRate = static_cast<std::int64_t>(l.framesPerSecond);
  std::int64_t framesBurst = static_cast<std::int64_t>(l.framesBurst);
  std::int64_t tlsMs = l.tlsHandshakeDeadline.count(), upgradeMs = l.upgradeDeadline.count();
  std::int64_t loginMs = l.loginDeadline.count(), keepAliveMs = l.keepAliveInterval.count();
  std::int64_t logMs = s.metricsLogInterval.count();
  // The machine's own name is the default; --hostname overwrites it.
  std::string hostName = machineName();
  std::string meshWith;

  // The flags keep pointers to the locals above and to fields of `out`, and parsing writes through
  // them, so these must stay in place until parse() has returned. A flag that is not given leaves
  // its default there.
  FlagSet flags("velon-relay " + command, output);
  flags.addString("listen", &s.listenHost, "IP address to listen on");
  flags.addInt("port", &port, "TCP port to listen on (0 picks a free one)");
  flags.addString("cert", &s.certFile, "TLS certificate chain (PEM); reloaded on SIGHUP");
  flags.addString("key", &s.keyFile, "TLS private key (PEM); reloaded on SIGHUP");
  flags.addString("hostname", &hostName, "name clients connect to; the certificate must carry it");
  flags.addString("ipv4", &s.region.ipv4, "IPv4 address clients connect to instead of resolving --hostname");
  flags.addInt("public-port", &nodePort, "port clients connect to, when a proxy listens for the relay (0: --port)");
  flags.addInt("region-id", &regionID, "region ID in the relay list");
  flags.addString("region-code", &s.region.regionCode, "region code in the relay list");
  flags.addString("region-name", &s.region.regionName, "region name in the relay list");
  flags.addString("relay-list-path", &s.documents.relayListPath, "path the relay list is served at (empty: none)");
  flags.addString("metrics-listen", &s.metricsListen,
                  "HOST:PORT the figures are served at, never the relay's port (empty: nowhere)");
  flags.addString("metrics-path", &s.documents.metricsPath,
                  "path of the figures there, in the Prometheus text format; JSON at PATH.json (empty: none)");
  flags.addInt("threads", &threads, "login threads and as many forwarding threads (0: the cores it may run on)");
  flags.addString("proxy-protocol-from", &proxies,
                  "proxies whose connections start with a PROXY header naming the client (addresses or ranges, "
                  "comma-separated)");
  flags.addInt("max-clients", &maxClients, "connections at most, all together");
  flags.addInt("max-clients-per-address", &perAddress, "connections at most from one IPv4 address or IPv6 /64");
  flags.addInt("connections-per-second", &connectionRate, "new connections a second, all together (0: no limit)");
  flags.addInt("connections-burst", &connectionBurst, "new connections at once above that rate");
  flags.addInt("connections-per-second-per-address", &addressRate,
               "new connections a second from one address (0: no limit)");
  flags.addInt("connections-burst-per-address", &addressBurst, "new connections at once from one address above that rate");
  flags.addInt("send-queue-bytes", &queueBytes,
               "memory queued toward one client, at the frames' real cost; packets beyond are dropped");
  flags.addInt("memory-budget-bytes", &budgetBytes,
               "memory of all send queues together; above it the largest queues lose packets first");
  flags.addInt("max-frame-size", &frameSize, "largest frame a client may send, header included");
  flags.addInt("bytes-per-second", &bytesRate, "bytes a client may send per second (0: no limit)");
  flags.addInt("bytes-burst", &bytesBurst, "bytes a client may send at once above its rate");
  flags.addInt("frames-per-second", &framesRate, "frames a client may send per second (0: no limit)");
  flags.addInt("frames-burst", &framesBurst, "frames a client may send at once above its rate");
  flags.addInt("tls-timeout-ms", &tlsMs, "time a client has for the TLS handshake");
  flags.addInt("upgrade-timeout-ms", &upgradeMs, "time a client has to send its HTTP request");
  flags.addInt("login-timeout-ms", &loginMs, "time a client has to log in after the upgrade");
  flags.addInt("keepalive-ms", &keepAliveMs, "interval of the keepalive frames to clients");
  flags.addInt("log-interval-ms", &logMs, "interval of the log line with the figures");
  flags.addString("mesh-with", &meshWith,
                  "every relay of this relay's region, HOST[:PORT],… ([IPv6]:PORT), this one too, in the same "
                  "order on each: the order clients try them in (empty: a region of this relay alone)");
  flags.addString("mesh-key-file", &out.meshKeyFile,
                  "the region's shared secret, 64 hex digits, the same file on every relay of the region (mode 600, "
                  "or 640 owned by root)");
  flags.addString("mesh-ca-file", &s.meshCaFile,
                  "PEM authorities the other relays' certificates are checked against (empty: the system's)");
  flags.addString("port-file", &out.portFile, "write the listening port to this file");
  flags.addBool("plain", &out.plain, "serve plain TCP, for a TLS-terminating proxy in front");
  flags.addBool("insecure-for-tests", &s.region.insecureForTests,
                "mark the node in the region file so clients skip the certificate check (trials only)");
  flags.addBool("verbose", &out.verbose, "log dropped clients (a burst, then one a second)");
  flags.addString(kOptionsFileFlag, &misplacedOptionsFile,
                  "read options from this file first, one a line (only as the first option)");
  // What remains after the flags comes back as a list. A request for help arrives as an error as
  // well and is passed on unchanged, so the caller can tell it from a bad option.
  auto rest = flags.parse(args);
  if (!rest) return fail(rest.error());
  // With "--plain --options-file F" the flag is not the first word, so expandOptionsFile leaves it
  // alone and the parser stores F here.
  if (!misplacedOptionsFile.empty()) return fail("give --options-file first, and only once");
  if (!rest->empty()) return fail("unexpected argument \"" + rest->front() + "\"");

  // Zero passes: the system then picks a free port when the listener is bound.
  VELON_TRY(inRange(port, 0, 65535, "port"));
  VELON_TRY(inRange(nodePort, 0, 65535, "public-port"));
  VELON_TRY(inRange(regionID, 1, 1'000'000, "region-id"));
  // These are plain maximums without a "no limit" value, so they start at 1, unlike the rates
  // below, where 0 lifts the limit.
  for (auto [value, name] : {std::pair{maxClients, "max-clients"}, std::pair{perAddress, "max-clients-per-address"},
                             std::pair{queueBytes, "send-queue-bytes"}}) {
    VELON_TRY(inRange(value, 1, 1LL << 40, name));
  }
  // From 64 KiB to 16 TiB.
  VELON_TRY(inRange(budgetBytes, 64 * 1024, 1LL << 44, "memory-budget-bytes"));
  VELON_TRY(inRange(threads, 0, 1024, "threads"));
  for (auto [value, name] : {std::pair{connectionRate, "connections-per-second"},
                             std::pair{connectionBurst, "connections-burst"},
                             std::pair{addressRate, "connections-per-second-per-address"},
                             std::pair{addressBurst, "connections-burst-per-address"}}) {
    VELON_TRY(inRange(value, 0, 1LL << 32, name));
  }
  // Parsed here and not at the first connection, so that a mistyped range stops the start and the
  // message names the flag.
  s.proxies = VELON_TRY_WRAP(parseAddressRanges(proxies), "--proxy-protocol-from");
  VELON_TRY(inRange(frameSize, 64, 1024 * 1024, "max-frame-size"));
  for (auto [value, name] : {std::pair{bytesRate, "bytes-per-second"}, std::pair{bytesBurst, "bytes-burst"},
                             std::pair{framesRate, "frames-per-second"}, std::pair{framesBurst, "frames-burst"}}) {
    VELON_TRY(inRange(value, 0, 1LL << 40, name));
  }
  // From 1 ms to one day, 86,400,000 ms. Zero is refused because intervals are among these: the
  // timer of the figures line arms itself again with its own, and at zero it would fire without a
  // pause.
  for (auto [value, name] : {std::pair{tlsMs, "tls-timeout-ms"}, std::pair{upgradeMs, "upgrade-timeout-ms"},
                             std::pair{loginMs, "login-timeout-ms"}, std::pair{keepAliveMs, "keepalive-ms"},
                             std::pair{logMs, "log-interval-ms"}}) {
    VELON_TRY(inRange(value, 1, 24LL * 3600 * 1000, name));
  }
  // The two emptiness tests differ exactly when one of the files is given without the other.
  if (s.certFile.empty() != s.keyFile.empty()) return fail("--cert and --key go together");
  // After the check above the certificate stands for the pair, so the key needs no test of its
  // own.
  if (out.plain && !s.certFile.empty()) return fail("--plain and --cert exclude each other");
  if (hostName.empty()) return fail("--hostname is needed: this machine's name is unknown");

  s.port = static_cast<std::uint16_t>(port);
  s.region.hostName = hostName;
  s.region.regionID = static_cast<int>(regionID);
  // The port clients are told. "--port 8443 --public-port 443" gives 443, and without
  // --public-port it is 8443. If both are 0 it stays 0 here, and Server::create fills in the port
  // the system picked.
  s.region.port = static_cast<int>(nodePort != 0 ? nodePort : port);
  if (!meshWith.empty()) {
    s.region.mesh = VELON_TRY_WRAP(parseMeshNodes(meshWith), "--mesh-with");
    // This relay is looked up in the list by name and port, so the port has to be known now; one
    // picked by the system is known only after binding.
    if (s.region.port == 0) return fail("--mesh-with needs the port clients connect to: give --port or --public-port");
    // The position of this relay in the list. The cast loses nothing, since both ports were
    // checked to be at most 65535.
    s.region.self = VELON_TRY_WRAP(findSelf(s.region.mesh, hostName, static_cast<std::uint16_t>(s.region.port)),
                                   "--mesh-with");
    // Printing the region needs no secret; serving it does.
    if (out.meshKeyFile.empty() && command == "run") {
      return fail("--mesh-with needs --mesh-key-file: the relays prove it to each other");
    }
  } else if (!out.meshKeyFile.empty() || !s.meshCaFile.empty()) {
    // Without a list of relays these files would have no effect, so giving them is treated as a
    // mistake and not passed over.
    return fail("--mesh-key-file and --mesh-ca-file go with --mesh-with");
  }
  // From here on values are just copied. The checks above have ruled out negative numbers, so the
  // casts to unsigned types cannot turn one into a huge limit.
  l.maxClients = static_cast<std::size_t>(maxClients);
  l.maxClientsPerAddress = static_cast<std::size_t>(perAddress);
  l.sendQueueBytes = static_cast<std::size_t>(queueBytes);
  l.memoryBudgetBytes = static_cast<std::size_t>(budgetBytes);
  l.connectionsPerSecond = static_cast<std::uint64_t>(connectionRate);
  l.connectionsBurst = static_cast<std::uint64_t>(connectionBurst);
  l.connectionsPerSecondPerAddress = static_cast<std::uint64_t>(addressRate);
  l.connectionsBurstPerAddress = static_cast<std::uint64_t>(addressBurst);
  s.threads = static_cast<std::size_t>(threads);
  l.maxFrameSize = static_cast<std::size_t>(frameSize);
  l.bytesPerSecond = static_cast<std::uint64_t>(bytesRate);
  l.bytesBurst = static_cast<std::uint64_t>(bytesBurst);
  l.framesPerSecond = static_cast<std::uint64_t>(framesRate);
  l.framesBurst = static_cast<std::uint64_t>(framesBurst);
  // The flags count in milliseconds, and so do the defaults read from these fields at the top.
  l.tlsHandshakeDeadline = std::chrono::milliseconds(tlsMs);
  l.upgradeDeadline = std::chrono::milliseconds(upgradeMs);
  l.loginDeadline = std::chrono::milliseconds(loginMs);
  l.keepAliveInterval = std::chrono::milliseconds(keepAliveMs);
  s.metricsLogInterval = std::chrono::milliseconds(logMs);
  return out;
}

// Looking at the certificate alone is enough for options from parseRunOptions, which has refused a
// certificate without a key and --plain together with a certificate.
Status requireTransport(const RunOptions& options) {
  if (!options.plain && options.server.certFile.empty()) {
    return fail("give --cert and --key, or --plain when a TLS-terminating proxy is in front");
  }
  return {};
}

}  // namespace velon::relay
