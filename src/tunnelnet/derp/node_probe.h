#pragma once
// Whether a relay node answers, without logging in there: the relay's probe page over a
// connection of the client's own dialer (so TLS and its checks are the ones a login would
// meet). A client on another node of its region asks this of the nodes ahead of its own.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/stream.h"
#include "tunnelnet/derp/derpmap.h"

namespace velon::tunnelnet::derp {

// The request for the probe page of node.
std::string probeRequest(const Node& node);
// Judges the start of the answer: done when the status line is complete (ok: it says 200).
struct ProbeVerdict {
  bool done = false;
  Status outcome;
};
ProbeVerdict judgeProbeAnswer(std::string_view received);

// Sends the request over stream and reads the status line; ctx bounds it all.
Status probeOver(const Context& ctx, net::Stream& stream, const Node& node);

}  // namespace velon::tunnelnet::derp
