/*
 * Sends one HTTP request over an already open stream and reads until the first line of the answer
 * can be judged. probeOver collects the bytes and, after each read, passes all of them to
 * judgeProbeAnswer, which keeps no state between calls. Headers and body play no part in the
 * outcome.
 */
#include "tunnelnet/derp/node_probe.h"

#include <array>
#include <string>

namespace velon::tunnelnet::derp {

namespace {
// A status line is short; a peer that sends more without ending one is no relay.
constexpr std::size_t kMaxStatusLine = 512;
}  // namespace

std::string probeRequest(const Node& node) {
  std::string host = node.HostName.empty() ? dialHost(node) : node.HostName;
  return "GET /derp/probe HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

ProbeVerdict judgeProbeAnswer(std::string_view received) {
  std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos) {
    // 512 bytes without a line end still wait for more and 513 fail, so received stays within 1024
    // bytes.
    if (received.size() > kMaxStatusLine) return {true, fail("the relay's probe answer has no status line")};
    return {};
  }
  std::string_view line = received.substr(0, end);
  if (!line.starts_with("HTTP/1.")) return {true, fail("the relay's probe answer is not HTTP")};
  std::size_t space = line.find(' ');
  // "HTTP/1.1 200 OK" yields "200"; a line without a space yields an empty code and fails.
  std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
  if (code != "200") return {true, fail("the relay's probe page answered " + std::string(line.substr(0, 64)))};
  return {true, {}};
}

Status probeOver(const Context& ctx, net::Stream& stream, const Node& node) {
  std::string request = probeRequest(node);
  VELON_TRY_WRAP(stream.writeAll(ctx, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())),
                 "probe relay node");
  std::string received;
  std::array<std::uint8_t, 512> buffer{};
  for (;;) {
    auto n = stream.readSome(ctx, buffer);
    if (!n) return wrap(n.error(), "probe relay node");
    if (*n == 0) return fail("probe relay node: the connection closed without an answer");
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
    // Judged from the start each time, because the line end may be split between two reads.
    ProbeVerdict verdict = judgeProbeAnswer(received);
    if (verdict.done) return verdict.outcome;
  }
}

}  // namespace velon::tunnelnet::derp
