#pragma once
// Decides whether a decoded command may run: protocol version, identifier, validity window, and
// refusal of an identifier seen before while its first command is still valid.
//
// Every accepted command stays recorded until it expires (150 s at most after it arrived), so
// a count of the recorded commands of one phone bounds both the memory and the rate that phone
// can cause. Beyond its bound a phone's commands are refused as failed, with a message that
// tells the user to try again later; other phones go on as before.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "protocol/command.h"

namespace velon::protocol {

// A command may be stamped this far ahead of our clock.
inline constexpr std::chrono::seconds kMaxClockAhead{30};
// A command may be valid for at most this long.
inline constexpr std::chrono::seconds kMaxValidity{120};
inline constexpr std::size_t kMaxIdBytes = 128;

// A phone app sends one or two commands at a time, and a burst (a status for each device it
// shows) now and then: 1024 unexpired commands is more than seven a second for the longest
// validity. The total is 32 phones at their bound: an entry takes about 60 bytes, so 2 MiB.
inline constexpr std::size_t kMaxRecordedPerPhone = 1024;
inline constexpr std::size_t kMaxRecorded = 32 * kMaxRecordedPerPhone;

struct ReplayLimits {
  std::size_t perPhone = kMaxRecordedPerPhone;
  std::size_t total = kMaxRecorded;
};

class ReplayCache {
 public:
  explicit ReplayCache(ReplayLimits limits = {});

  // None when the command of this phone (any text that names the phone, whatever key it used)
  // may run; its identifier is then recorded until it expires. The error carries a protocol
  // Error (see AsError). Identifiers are one space for all phones.
  Status Validate(Time now, const Command& command, std::string_view phone);

  // Drops the commands expired by now, as Validate does first; once none is left, the storage
  // a burst of commands grew goes too.
  void Sweep(Time now);

  std::size_t size() const;
  std::size_t sizeFor(std::string_view phone) const;
  // Room the tables hold, used or not, counted in entries and hash buckets.
  std::size_t heldSlots() const;

 private:
  // An identifier is kept as 16 bytes of its SHA-256: whatever its length, an entry stays
  // small, and two identifiers that share them are out of anyone's reach to find.
  using IdDigest = std::array<std::uint8_t, 16>;
  struct IdDigestHash {
    std::size_t operator()(const IdDigest& d) const noexcept;
  };
  using PhoneCounts = std::unordered_map<std::string, std::size_t>;
  // The recorded commands of one phone; elements of an unordered_map stay where they are.
  using PhoneCount = PhoneCounts::value_type;
  struct Expiry {
    Time at;
    IdDigest id;
  };
  struct LaterFirst {
    bool operator()(const Expiry& a, const Expiry& b) const { return a.at > b.at; }
  };

  static IdDigest digestOf(std::string_view id);
  void sweepLocked(Time now);

  const ReplayLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<IdDigest, PhoneCount*, IdDigestHash> entries_;
  // A heap with the soonest expiry on top, one element per entry: the sweep touches only what
  // expired.
  std::vector<Expiry> byExpiry_;
  PhoneCounts phones_;  // phones with recorded commands
};

}  // namespace velon::protocol
