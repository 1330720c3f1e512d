/*
 * Gives the connection's error sentinels their single definitions and message texts; other code
 * refers to these same objects.
 */
#include "tunnelnet/netstack/errors.h"

namespace velon::tunnelnet::netstack {

const Sentinel kConnectionReset{"connection reset by peer"};
const Sentinel kConnectionRefused{"connection refused"};
const Sentinel kConnectionTimedOut{"connection timed out"};
const Sentinel kConnectionAborted{"connection aborted"};

}  // namespace velon::tunnelnet::netstack
