#pragma once
// The relay list: where it is published, fetching it, and finding a region in it again.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::tunnel {

namespace derp = tunnelnet::derp;

// Only this much of a relay list is read; a list cut off there fails to decode.
inline constexpr std::size_t kRelayListLimit = 1 << 20;
inline constexpr std::chrono::seconds kRelayListTimeout{10};

// The relay list built into this program (a build setting).
std::string_view defaultRelayListURL();

// GET url within kRelayListTimeout; a status other than 200 fails with "relay list returned
// 404 Not Found", a body that does not decode within its first kRelayListLimit bytes with
// "decode relay list: ...". Failures to send come back as they are. The list's nodes keep their
// certificate checks (InsecureForTests is cleared).
Result<derp::RelayList> fetchRelayList(const Context& ctx, std::string_view url);

// The region file an administrator names (--relay-region): "read relay region: ..." when it
// cannot be read, "decode relay region: ..." when it is not a region record or lists no relay
// server to connect to.
Result<derp::Region> readRegionFile(std::string_view path);

// The listed region that has a relay host name of `region` (byte for byte); identifiers and
// codes may have changed. A node without a host name identifies nothing.
std::optional<derp::Region> findRegion(const derp::RelayList& list, const derp::Region& region);

}  // namespace velon::tunnel
