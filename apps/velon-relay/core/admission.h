#pragma once
// Which new connections the relay takes, decided at accept, before a TLS handshake is spent on
// them: at most so many open at once, in all and per address, and at most so many new ones a
// second, in all and per address (token buckets). Shared by the relay's threads; each call
// takes the lock for a few map operations only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/address.h"
#include "core/drop_reason.h"
#include "core/limits.h"

namespace velon::relay {

// Addresses whose connection rate is tracked at once. Beyond it (an attacker spreading over
// many addresses), new addresses share one bucket, so the table stays bounded and the limit holds.
inline constexpr std::size_t kMaxRateEntries = 65'536;

class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  Admission(const RelayLimits& limits, Clock::time_point now);

  // A new connection, counted in all: refused at the total or the rate of all.
  std::optional<DropReason> admitConnection(Clock::time_point now);
  void releaseConnection();
  // The connection's client, counted under its address (a proxy's connections once their
  // header names the client).
  std::optional<DropReason> admitAddress(const AddressKey& address, Clock::time_point now);
  void releaseAddress(const AddressKey& address);

  std::size_t connections() const;
  std::size_t rateEntries() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
  };
  // Refills the bucket to now and takes one token.
  bool take(Bucket& bucket, std::uint64_t rate, std::uint64_t burst, Clock::time_point now) const;
  bool full(const Bucket& bucket, std::uint64_t rate, std::uint64_t burst, Clock::time_point now) const;
  Bucket& bucketFor(const AddressKey& address, Clock::time_point now);

  const RelayLimits limits_;
  mutable std::mutex mutex_;
  std::size_t connections_ = 0;
  Bucket total_;
  Bucket overflow_;
  Clock::time_point lastPurge_{};
  std::unordered_map<AddressKey, std::size_t, AddressKeyHash> perAddress_;
  std::unordered_map<AddressKey, Bucket, AddressKeyHash> rates_;
};

}  // namespace velon::relay
