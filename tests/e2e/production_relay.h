#pragma once
// The end-to-end world with velon-relay in place of the test relay: TLS with certificate files
// that every child trusts through SSL_CERT_FILE, output in a log file the tests read.

#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/test_hosts.h"
#include "self_signed.h"
#include "support/child_process.h"

namespace velon::e2erelay {

inline std::filesystem::path certFile(const std::filesystem::path& dir) { return dir / "relay-cert.pem"; }
inline std::filesystem::path keyFile(const std::filesystem::path& dir) { return dir / "relay-key.pem"; }
inline std::filesystem::path trustFile(const std::filesystem::path& dir) { return dir / "trusted.pem"; }
inline std::filesystem::path logFile(const std::filesystem::path& dir) { return dir / "relay.log"; }
inline std::filesystem::path portFile(const std::filesystem::path& dir) { return dir / "relay.port"; }

// A new certificate and key for 127.0.0.1 in the relay's files; the trust file gets
// `alsoTrusted` and the new certificate.
inline bool renewCertificate(const std::filesystem::path& dir, const std::string& alsoTrusted = {}) {
  auto pem = testrelay::makeSelfSignedCertificate({"127.0.0.1"});
  return pem && writeFile(keyFile(dir), pem->privateKey, 0600) && writeFile(certFile(dir), pem->certificate, 0644) &&
         writeFile(trustFile(dir), alsoTrusted + pem->certificate, 0644);
}

// velon-relay run on loopback; port "0" picks one. Empty when its port file did not appear.
// extra: more options (a mesh's); log and port: the files of this relay when not the folder's.
inline std::unique_ptr<testsupport::ChildProcess> startRelay(const std::filesystem::path& dir, const std::string& port,
                                                             const std::vector<std::string>& extra = {},
                                                             std::filesystem::path log = {},
                                                             std::filesystem::path ownPortFile = {}) {
  if (log.empty()) log = logFile(dir);
  if (ownPortFile.empty()) ownPortFile = portFile(dir);
  std::error_code ignored;
  std::filesystem::remove(ownPortFile, ignored);
  std::vector<std::string> argv = {"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log.string(),
                                   VELON_RELAY_PROGRAM, "run", "--listen", "127.0.0.1", "--port", port, "--port-file",
                                   ownPortFile.string(), "--cert", certFile(dir).string(), "--key", keyFile(dir).string(),
                                   "--hostname", "127.0.0.1", "--ipv4", "127.0.0.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto relay = testsupport::ChildProcess::spawn(argv);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (!testhosts::readLines(ownPortFile).empty()) return relay;
    if (!relay || relay->finished()) break;
  }
  return nullptr;
}

inline std::string relayPort(const std::filesystem::path& dir) {
  auto lines = testhosts::readLines(portFile(dir));
  return lines.empty() ? std::string() : lines.front();
}

// A region of several relays meshed on loopback, on fixed ports (the test's namespace is its
// own): each checks the others' certificates against the test's trust file and proves the
// region's key, kept in a file of the folder.
struct Mesh {
  std::filesystem::path dir;
  std::vector<std::uint16_t> ports;
  std::filesystem::path keyFile() const { return dir / "mesh.key"; }
  std::filesystem::path log(std::size_t i) const { return dir / ("relay-" + std::to_string(i) + ".log"); }
  std::filesystem::path portFile(std::size_t i) const { return dir / ("relay-" + std::to_string(i) + ".port"); }
  std::vector<std::string> options() const {
    std::string with;
    for (std::uint16_t port : ports) with += (with.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    // Figures on a port of each one's own, and few threads: several run on this machine.
    return {"--mesh-with", with, "--mesh-key-file", keyFile().string(), "--mesh-ca-file", trustFile(dir).string(),
            "--metrics-listen", "127.0.0.1:0", "--threads", "2"};
  }
  std::unique_ptr<testsupport::ChildProcess> start(std::size_t i) const {
    return startRelay(dir, std::to_string(ports[i]), options(), log(i), portFile(i));
  }
  // How many times relay i has logged in to relay `peer` (each link counts once per login).
  std::size_t links(std::size_t i, std::size_t peer) const {
    std::string needle = "peer=127.0.0.1:" + std::to_string(ports[peer]);
    std::size_t n = 0;
    for (const auto& line : testhosts::readLines(log(i))) {
      n += line.find("linked to a relay of the region") != std::string::npos && line.find(needle) != std::string::npos;
    }
    return n;
  }
};

// Certificate, key file, the relays of the mesh, and the region file (every node, in order).
inline bool startMeshWorld(const Mesh& mesh, const std::filesystem::path& region,
                           std::vector<std::unique_ptr<testsupport::ChildProcess>>& relays) {
  if (!renewCertificate(mesh.dir)) return false;
  ::setenv("SSL_CERT_FILE", trustFile(mesh.dir).c_str(), 1);
  std::string key;
  for (int i = 0; i < 32; ++i) key += "5a";
  if (!writeFile(mesh.keyFile(), key + "\n", 0600)) return false;
  relays.clear();
  for (std::size_t i = 0; i < mesh.ports.size(); ++i) {
    relays.push_back(mesh.start(i));
    if (!relays.back()) return false;
  }
  std::vector<std::string> print = {"sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", region.string(),
                                    VELON_RELAY_PROGRAM, "region", "--hostname", "127.0.0.1", "--ipv4", "127.0.0.1",
                                    "--port", std::to_string(mesh.ports[0])};
  for (const std::string& word : mesh.options()) print.push_back(word);
  return testsupport::runProgram(print) == 0;
}

// Certificate, relay and the region file the bridge is started with.
inline std::unique_ptr<testsupport::ChildProcess> startWorld(const std::filesystem::path& dir,
                                                             const std::filesystem::path& region) {
  if (!renewCertificate(dir)) return nullptr;
  ::setenv("SSL_CERT_FILE", trustFile(dir).c_str(), 1);  // every child from here on trusts it
  auto relay = startRelay(dir, "0");
  if (!relay) return nullptr;
  int printed = testsupport::runProgram(
      {"sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", region.string(), VELON_RELAY_PROGRAM, "region",
       "--hostname", "127.0.0.1", "--ipv4", "127.0.0.1", "--port", relayPort(dir)});
  return printed == 0 ? std::move(relay) : nullptr;
}

}  // namespace velon::e2erelay
