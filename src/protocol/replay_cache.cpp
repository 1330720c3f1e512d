#include "protocol/replay_cache.h"


#include "protocol/error.h"

namespace velon::protocol {

namespace {

// Rules 1 to 5 look only at the command and the clock; no lock needed.
Status checkCommand(Time now, const Command& c) {
  if (c.version != kProtocolVersion) {
    return fail(makeError(kCodeUnsupportedVersion,
                          "unsupported protocol version " + std::to_string(c.version)));
  }
  if (c.id.empty() || c.id.size() > kMaxIdBytes) {
    return fail(makeError(kCodeInvalidRequest, "command id is required"));
  }
  if (isZero(c.expiresAt) || c.expiresAt <= now) {
    return fail(makeError(kCodeExpired, "command has expired"));
  }
  if (isZero(c.issuedAt) || c.issuedAt > now + kMaxClockAhead) {
    return fail(makeError(kCodeExpired, "command issue time is invalid"));
  }
  // issuedAt is at most now + 30 s here, so the sum cannot overflow.
  if (c.expiresAt > c.issuedAt + kMaxValidity) {
    return fail(makeError(kCodeInvalidRequest, "command validity period is too long"));
  }
  return {};
}

}  // namespace

Status ReplayCache::Validate(Time now, const Command& command) {
  VELON_TRY(checkCommand(now, command));
  std::lock_guard lock(mutex_);
  // Sweeping here keeps the cache to the commands of the last few minutes: every entry whose
  // expiry is at or before now goes.
  auto end = byExpiry_.upper_bound(now);
  for (auto it = byExpiry_.begin(); it != end;) {
    entries_.erase(it->second);
    it = byExpiry_.erase(it);
  }
  if (entries_.contains(command.id)) {
    return fail(makeError(kCodeDuplicate, "command has already been processed"));
  }
  entries_.emplace(command.id, byExpiry_.emplace(command.expiresAt, command.id));
  return {};
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velon::protocol
