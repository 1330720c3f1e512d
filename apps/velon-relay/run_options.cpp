#include "run_options.h"

#include <unistd.h>

#include <ostream>

#include "base/flags.h"
#include "options_file.h"

namespace velon::relay {

namespace {

std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Status inRange(std::int64_t value, std::int64_t low, std::int64_t high, const std::string& flag) {
  if (value < low || value > high) {
    return fail("--" + flag + " must be between " + std::to_string(low) + " and " + std::to_string(high));
  }
  return {};
}

}  // namespace

Result<RunOptions> parseRunOptions(const std::vector<std::string>& commandLine, std::ostream& output,
                                   const std::string& command) {
  RunOptions out;
  const std::vector<std::string> args = VELON_TRY(expandOptionsFile(commandLine, out.optionsFile));
  std::string misplacedOptionsFile;
  ServerOptions& s = out.server;
  RelayLimits& l = s.limits;
  std::int64_t port = 443, nodePort = 0, regionID = s.region.regionID;
  std::int64_t maxClients = static_cast<std::int64_t>(l.maxClients);
  std::int64_t perAddress = static_cast<std::int64_t>(l.maxClientsPerAddress);
  std::int64_t queueBytes = static_cast<std::int64_t>(l.sendQueueBytes);
  std::int64_t frameSize = static_cast<std::int64_t>(l.maxFrameSize);
  std::int64_t bytesRate = static_cast<std::int64_t>(l.bytesPerSecond);
  std::int64_t bytesBurst = static_cast<std::int64_t>(l.bytesBurst);
  std::int64_t framesRate = static_cast<std::int64_t>(l.framesPerSecond);
  std::int64_t framesBurst = static_cast<std::int64_t>(l.framesBurst);
  std::int64_t tlsMs = l.tlsHandshakeDeadline.count(), upgradeMs = l.upgradeDeadline.count();
  std::int64_t loginMs = l.loginDeadline.count(), keepAliveMs = l.keepAliveInterval.count();
  std::int64_t logMs = s.metricsLogInterval.count();
  std::string hostName = machineName();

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
  flags.addString("metrics-path", &s.documents.metricsPath,
                  "path the figures are served at, to loopback clients only (empty: none)");
  flags.addInt("max-clients", &maxClients, "connections at most, all together");
  flags.addInt("max-clients-per-address", &perAddress, "connections at most from one IP address (behind a proxy: all of them)");
  flags.addInt("send-queue-bytes", &queueBytes, "bytes queued toward one client; packets beyond are dropped");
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
  flags.addString("port-file", &out.portFile, "write the listening port to this file");
  flags.addBool("plain", &out.plain, "serve plain TCP, for a TLS-terminating proxy in front");
  flags.addBool("insecure-for-tests", &s.region.insecureForTests,
                "mark the node in the region file so clients skip the certificate check (trials only)");
  flags.addBool("verbose", &out.verbose, "log every dropped client");
  flags.addString(kOptionsFileFlag, &misplacedOptionsFile,
                  "read options from this file first, one a line (only as the first option)");
  auto rest = flags.parse(args);
  if (!rest) return fail(rest.error());
  if (!misplacedOptionsFile.empty()) return fail("give --options-file first, and only once");
  if (!rest->empty()) return fail("unexpected argument \"" + rest->front() + "\"");

  VELON_TRY(inRange(port, 0, 65535, "port"));
  VELON_TRY(inRange(nodePort, 0, 65535, "public-port"));
  VELON_TRY(inRange(regionID, 1, 1'000'000, "region-id"));
  for (auto [value, name] : {std::pair{maxClients, "max-clients"}, std::pair{perAddress, "max-clients-per-address"},
                             std::pair{queueBytes, "send-queue-bytes"}}) {
    VELON_TRY(inRange(value, 1, 1LL << 40, name));
  }
  VELON_TRY(inRange(frameSize, 64, 1024 * 1024, "max-frame-size"));
  for (auto [value, name] : {std::pair{bytesRate, "bytes-per-second"}, std::pair{bytesBurst, "bytes-burst"},
                             std::pair{framesRate, "frames-per-second"}, std::pair{framesBurst, "frames-burst"}}) {
    VELON_TRY(inRange(value, 0, 1LL << 40, name));
  }
  for (auto [value, name] : {std::pair{tlsMs, "tls-timeout-ms"}, std::pair{upgradeMs, "upgrade-timeout-ms"},
                             std::pair{loginMs, "login-timeout-ms"}, std::pair{keepAliveMs, "keepalive-ms"},
                             std::pair{logMs, "log-interval-ms"}}) {
    VELON_TRY(inRange(value, 1, 24LL * 3600 * 1000, name));
  }
  if (s.certFile.empty() != s.keyFile.empty()) return fail("--cert and --key go together");
  if (out.plain && !s.certFile.empty()) return fail("--plain and --cert exclude each other");
  if (hostName.empty()) return fail("--hostname is needed: this machine's name is unknown");

  s.port = static_cast<std::uint16_t>(port);
  s.region.hostName = hostName;
  s.region.regionID = static_cast<int>(regionID);
  s.region.port = static_cast<int>(nodePort != 0 ? nodePort : port);
  l.maxClients = static_cast<std::size_t>(maxClients);
  l.maxClientsPerAddress = static_cast<std::size_t>(perAddress);
  l.sendQueueBytes = static_cast<std::size_t>(queueBytes);
  l.maxFrameSize = static_cast<std::size_t>(frameSize);
  l.bytesPerSecond = static_cast<std::uint64_t>(bytesRate);
  l.bytesBurst = static_cast<std::uint64_t>(bytesBurst);
  l.framesPerSecond = static_cast<std::uint64_t>(framesRate);
  l.framesBurst = static_cast<std::uint64_t>(framesBurst);
  l.tlsHandshakeDeadline = std::chrono::milliseconds(tlsMs);
  l.upgradeDeadline = std::chrono::milliseconds(upgradeMs);
  l.loginDeadline = std::chrono::milliseconds(loginMs);
  l.keepAliveInterval = std::chrono::milliseconds(keepAliveMs);
  s.metricsLogInterval = std::chrono::milliseconds(logMs);
  return out;
}

Status requireTransport(const RunOptions& options) {
  if (!options.plain && options.server.certFile.empty()) {
    return fail("give --cert and --key, or --plain when a TLS-terminating proxy is in front");
  }
  return {};
}

}  // namespace velon::relay
