#include "protocol/replay_cache.h"

#include <algorithm>
#include <cstring>

#include "base/sha256.h"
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

std::size_t ReplayCache::IdDigestHash::operator()(const IdDigest& d) const noexcept {
  // Already uniform: the bytes of a SHA-256.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ReplayCache::IdDigest ReplayCache::digestOf(std::string_view id) {
  Sha256Digest full = sha256(id);
  IdDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

ReplayCache::ReplayCache(ReplayLimits limits) : limits_(limits) {}

Status ReplayCache::Validate(Time now, const Command& command, std::string_view phone) {
  VELON_TRY(checkCommand(now, command));
  const IdDigest id = digestOf(command.id);
  std::lock_guard lock(mutex_);
  sweepLocked(now);
  if (entries_.contains(id)) {
    return fail(makeError(kCodeDuplicate, "command has already been processed"));
  }
  // Refused commands are not recorded, so the phone may send them again later.
  auto counted = phones_.find(std::string(phone));
  if (counted != phones_.end() && counted->second >= limits_.perPhone) {
    return fail(makeError(kCodeCommandFailed, "too many commands from this phone; try again later"));
  }
  if (entries_.size() >= limits_.total) {
    return fail(makeError(kCodeCommandFailed, "the bridge is busy; try again later"));
  }
  if (counted == phones_.end()) counted = phones_.emplace(std::string(phone), 0).first;
  ++counted->second;
  entries_.emplace(id, &*counted);
  byExpiry_.push_back({command.expiresAt, id});
  std::push_heap(byExpiry_.begin(), byExpiry_.end(), LaterFirst{});
  return {};
}

void ReplayCache::sweepLocked(Time now) {
  // Every entry whose expiry is at or before now goes.
  while (!byExpiry_.empty() && byExpiry_.front().at <= now) {
    std::pop_heap(byExpiry_.begin(), byExpiry_.end(), LaterFirst{});
    auto entry = entries_.find(byExpiry_.back().id);
    byExpiry_.pop_back();
    if (entry == entries_.end()) continue;
    PhoneCount* count = entry->second;
    entries_.erase(entry);
    if (--count->second == 0) phones_.erase(phones_.find(count->first));
  }
  // Tables keep the room they grew to; after a burst that is most of the cache.
  if (entries_.empty() && byExpiry_.capacity() != 0) {
    decltype(entries_)().swap(entries_);
    decltype(byExpiry_)().swap(byExpiry_);
    PhoneCounts().swap(phones_);
  }
}

void ReplayCache::Sweep(Time now) {
  std::lock_guard lock(mutex_);
  sweepLocked(now);
}

std::size_t ReplayCache::heldSlots() const {
  std::lock_guard lock(mutex_);
  return byExpiry_.capacity() + entries_.bucket_count() + phones_.bucket_count();
}

std::size_t ReplayCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ReplayCache::sizeFor(std::string_view phone) const {
  std::lock_guard lock(mutex_);
  auto counted = phones_.find(std::string(phone));
  return counted == phones_.end() ? 0 : counted->second;
}

}  // namespace velon::protocol
