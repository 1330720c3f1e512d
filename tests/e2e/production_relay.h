#pragma once
// The end-to-end world with velon-relay in place of the test relay: TLS with certificate files
// that every child trusts through SSL_CERT_FILE, output in a log file the tests read.

#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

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
inline std::unique_ptr<testsupport::ChildProcess> startRelay(const std::filesystem::path& dir, const std::string& port) {
  std::error_code ignored;
  std::filesystem::remove(portFile(dir), ignored);
  auto relay = testsupport::ChildProcess::spawn(
      {"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", logFile(dir).string(), VELON_RELAY_PROGRAM,
       "run", "--listen", "127.0.0.1", "--port", port, "--port-file", portFile(dir).string(), "--cert",
       certFile(dir).string(), "--key", keyFile(dir).string(), "--hostname", "127.0.0.1", "--ipv4", "127.0.0.1"});
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (!testhosts::readLines(portFile(dir)).empty()) return relay;
    if (!relay || relay->finished()) break;
  }
  return nullptr;
}

inline std::string relayPort(const std::filesystem::path& dir) {
  auto lines = testhosts::readLines(portFile(dir));
  return lines.empty() ? std::string() : lines.front();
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
