#pragma once
// A pairing session as local programs see it: the URI to show as a QR code and its expiry.

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace velon::pairing {

struct Session {
  std::string uri;
  Time expiresAt;
  bool operator==(const Session&) const = default;
};

// {"uri": ..., "expiresAt": ...} with the expiry in this computer's time zone.
Json sessionToJson(const Session& session);
// Read leniently, like every record from the wire.
Result<Session> sessionFromJson(const Json& json);

// RFC 3339 in this computer's time zone ("+01:00", or "Z" where that is UTC), with the
// fraction of up to nine digits and its trailing zeros dropped.
std::string formatLocalRfc3339(Time t);

}  // namespace velon::pairing
