/*
 * Answers whether a new connection may be taken, from counts of open connections and from token
 * buckets that are refilled only when a token is asked for, by the time the caller passes in. An
 * admit that succeeds raises a count, and the matching release has to lower it again. Buckets are
 * kept apart from the per-address counts, since a rate has to be remembered after an address's
 * last connection closed. The private helpers take no lock and rely on the admit calls holding it.
 */
#include "core/admission.h"

#include <algorithm>

namespace velon::relay {

Admission::Admission(const RelayLimits& limits, Clock::time_point now) : limits_(limits) {
  total_ = {static_cast<double>(std::max(limits.connectionsBurst, limits.connectionsPerSecond)), now};
  overflow_ = {static_cast<double>(std::max(limits.connectionsBurstPerAddress, limits.connectionsPerSecondPerAddress)),
               now};
}

// A rate of 0 means no limit, and a burst below the rate is raised to the rate. With rate 5 and
// burst 20, an empty bucket holds 10 tokens after 2 seconds and 20, not 50, after 10.
bool Admission::take(Bucket& bucket, std::uint64_t rate, std::uint64_t burst, Clock::time_point now) const {
  if (rate == 0) return true;
  double most = static_cast<double>(std::max(burst, rate));
  // Threads can pass times slightly out of order; an older one refills nothing and leaves last
  // alone, or the same span would be credited twice.
  if (now > bucket.last) {
    double seconds = std::chrono::duration<double>(now - bucket.last).count();
    bucket.tokens = std::min(most, bucket.tokens + seconds * static_cast<double>(rate));
    bucket.last = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool Admission::full(const Bucket& bucket, std::uint64_t rate, std::uint64_t burst, Clock::time_point now) const {
  double most = static_cast<double>(std::max(burst, rate));
  double seconds = std::chrono::duration<double>(now - bucket.last).count();
  return bucket.tokens + seconds * static_cast<double>(rate) >= most;
}

Admission::Bucket& Admission::bucketFor(const AddressKey& address, Clock::time_point now) {
  auto it = rates_.find(address);
  if (it != rates_.end()) return it->second;
  std::uint64_t rate = limits_.connectionsPerSecondPerAddress, burst = limits_.connectionsBurstPerAddress;
  if (rates_.size() >= kMaxRateEntries) {
    // A bucket that has filled up again says no more than a missing one. The sweep is paid at
    // most once a second, however many new addresses knock.
    if (now - lastPurge_ >= std::chrono::seconds(1)) {
      lastPurge_ = now;
      std::erase_if(rates_, [&](const auto& entry) { return full(entry.second, rate, burst, now); });
    }
    if (rates_.size() >= kMaxRateEntries) return overflow_;
  }
  return rates_.emplace(address, Bucket{static_cast<double>(std::max(burst, rate)), now}).first->second;
}

std::optional<DropReason> Admission::admitConnection(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (connections_ >= limits_.maxClients) return DropReason::TooManyClients;
  // Asked after the cap, so a connection refused for the cap uses up no token.
  if (!take(total_, limits_.connectionsPerSecond, limits_.connectionsBurst, now)) return DropReason::ConnectionRate;
  ++connections_;
  return std::nullopt;
}

void Admission::releaseConnection() {
  std::lock_guard lock(mutex_);
  if (connections_ > 0) --connections_;
}

std::optional<DropReason> Admission::admitAddress(const AddressKey& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto count = perAddress_.find(address);
  if (count != perAddress_.end() && count->second >= limits_.maxClientsPerAddress) {
    return DropReason::TooManyFromAddress;
  }
  // With no rate set, bucketFor is skipped and the table gains no entry.
  if (limits_.connectionsPerSecondPerAddress != 0 &&
      !take(bucketFor(address, now), limits_.connectionsPerSecondPerAddress, limits_.connectionsBurstPerAddress, now)) {
    return DropReason::ConnectionRateFromAddress;
  }
  ++perAddress_[address];
  return std::nullopt;
}

void Admission::releaseAddress(const AddressKey& address) {
  std::lock_guard lock(mutex_);
  auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  if (--it->second == 0) perAddress_.erase(it);
}

std::size_t Admission::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t Admission::rateEntries() const {
  std::lock_guard lock(mutex_);
  return rates_.size();
}

}  // namespace velon::relay
