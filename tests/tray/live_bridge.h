#pragma once
// A bridge as the tray meets it, on loopback: the real control API and pairing endpoint over a
// real state store, with a backend that stands in for the bridge runtime (fixed tunnel address,
// loopback as the only LAN address). Tests can stall its answers to see deadlines at work.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/phone_pairing.h"
#include "control/status.h"
#include "state/settings.h"

namespace velon::tray::testing {

class LiveBridge {
 public:
  // Opens (creating) the store in dir under the bridge name and starts both servers.
  static Result<std::unique_ptr<LiveBridge>> start(const std::string& dir, const std::string& name);
  // Releases stalled answers and shuts both servers down.
  ~LiveBridge();
  LiveBridge(const LiveBridge&) = delete;
  LiveBridge& operator=(const LiveBridge&) = delete;

  std::uint16_t controlPort() const;
  std::uint16_t pairingPort() const;
  // The control token the store wrote to dir.
  std::string token() const;

  void setSettings(const state::Settings& settings);
  // The relay member of the status; none (Remote Bridge off) at first.
  void setRelay(std::optional<control::RelayStatus> relay);
  // While on, status and pairing requests wait (pairing until its request ends).
  void stall(bool on);
  // The hosts that pairing sessions were asked for, in order.
  std::vector<std::string> pairingHosts() const;
  // Keys of the phones that revoke requests named.
  std::vector<std::string> revoked() const;

  // What a phone does with a scanned pairing URI: posts a new key, the name and the proof of
  // the URI's code to the pairing endpoint. Returns the phone's key.
  Result<std::string> pairPhone(const std::string& uri, const std::string& name);

  struct Impl;

 private:
  explicit LiveBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using cli::testing::pairingCodeOf;

// Points the system state directory at dir while it lives.
class ScopedSystemDirectory {
 public:
  explicit ScopedSystemDirectory(const std::string& dir);
  ~ScopedSystemDirectory();
  ScopedSystemDirectory(const ScopedSystemDirectory&) = delete;
  ScopedSystemDirectory& operator=(const ScopedSystemDirectory&) = delete;
};

}  // namespace velon::tray::testing
