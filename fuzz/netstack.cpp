// IPv4/TCP packets from three tunnel peers into the stack core, with an injected clock and the
// protocol timers run between inputs. The input sends raw packets, or segments the target
// builds with valid checksums whose sequence and acknowledgement numbers follow (or stray from)
// what the stack last sent on that connection, so that handshakes complete and several
// connections carry data, close and time out. The application side writes, reads, closes and
// aborts the connections it accepted.
//
// Invariants: everything the stack sends is a well-formed IPv4 packet from its own address
// with a valid TCP or ICMP payload, to one of the peers that reached it.

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "support.h"
#include "tunnelnet/netstack/ipv4.h"
#include "tunnelnet/netstack/stack.h"
#include "tunnelnet/netstack/tcp_segment.h"

using namespace velon;
using namespace velon::tunnelnet::netstack;

namespace {

constexpr Ipv4Address kOwn{100, 64, 0, 1};
constexpr std::size_t kPeers = 3;
constexpr std::size_t kMaxAccepted = 16;

PeerId peerId(std::size_t i) {
  PeerId id;
  id.bytes[0] = static_cast<std::uint8_t>(i + 1);
  return id;
}

// Where the stack left a connection: its next sequence number and what it acknowledged.
struct Sent {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
};

using Ends = std::tuple<std::size_t, std::uint16_t, std::uint16_t>;  // peer, its port, our port

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto clock = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  std::map<Ends, Sent> sent;

  StackOptions options;
  options.address = kOwn;
  options.manualTimers = true;
  options.clock = [clock] { return *clock; };
  options.maxConnections = 32;
  options.maxPendingPerListener = 8;
  options.maxConnectionsPerGroup = 6;
  options.maxPendingPerGroup = 3;
  options.tcp.sendBuffer = 8 * 1024;
  options.output = [&sent](std::span<const std::uint8_t> bytes, const PeerId& to) {
    fuzz::check(to.bytes[0] >= 1 && to.bytes[0] <= kPeers, "sent to a peer that reached us");
    auto ip = parseIpv4(bytes);
    fuzz::check(ip.has_value(), "a sent packet is well-formed IPv4");
    fuzz::check(ip->source == kOwn, "sent from our address");
    if (ip->protocol != kProtocolTcp) {
      fuzz::check(ip->protocol == kProtocolIcmp, "only TCP and ICMP are sent");
      return;
    }
    auto segment = parseTcp(ip->payload, ip->source, ip->destination);
    fuzz::check(segment.has_value(), "a sent segment parses with its checksum");
    Sent& s = sent[{to.bytes[0] - 1u, segment->destinationPort, segment->sourcePort}];
    s.seq = segment->seq + segment->length();
    if (segment->has(tcpflag::kAck)) s.ack = segment->ack;
  };
  auto stack = Stack::create(options);
  fuzz::check(stack.has_value(), "the stack starts");

  std::vector<std::shared_ptr<Connection>> accepted;
  auto listener = (*stack)->listen({{4100, 4100}, {8000, 8003}}, [&accepted](std::shared_ptr<Connection> c) {
    if (accepted.size() < kMaxAccepted) {
      accepted.push_back(std::move(c));
    } else {
      c->abort();
    }
  });
  fuzz::check(listener.has_value(), "listening");

  static constexpr std::uint16_t kPorts[] = {4100, 8000, 8003, 9};
  std::array<std::uint8_t, 2048> buffer{};
  for (int step = 0; step < 512 && input.remaining_bytes() > 0; ++step) {
    std::size_t peer = input.ConsumeIntegralInRange<std::size_t>(0, kPeers - 1);
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        auto raw = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 1400));
        (*stack)->deliver(raw, peerId(peer));
        break;
      }
      case 1:
      case 2:
      case 3:
      case 4: {
        // A segment with valid checksums; two peers share an address.
        TcpHeader h;
        h.source = Ipv4Address(100, 64, 0, static_cast<std::uint8_t>(peer == 2 ? 2 : 2 + peer));
        h.destination = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? Ipv4Address(100, 64, 0, 9) : kOwn;
        h.sourcePort = static_cast<std::uint16_t>(40000 + input.ConsumeIntegralInRange<int>(0, 3));
        h.destinationPort = kPorts[input.ConsumeIntegralInRange<int>(0, 3)];
        h.flags = input.ConsumeIntegral<std::uint8_t>() & 0x3f;
        h.window = input.ConsumeBool() ? 65535 : input.ConsumeIntegral<std::uint16_t>();
        if (input.ConsumeBool()) h.mss = input.ConsumeIntegral<std::uint16_t>();
        const Sent& s = sent[{peer, h.sourcePort, h.destinationPort}];
        if (input.ConsumeBool()) {
          h.seq = s.ack + input.ConsumeIntegralInRange<std::int32_t>(-4, 4) * 512;
          h.ack = s.seq - input.ConsumeIntegralInRange<std::uint32_t>(0, 3) * 100;
        } else {
          h.seq = input.ConsumeIntegral<std::uint32_t>();
          h.ack = input.ConsumeIntegral<std::uint32_t>();
        }
        auto payload = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 1200));
        auto packet = buildTcpPacket(h, payload, static_cast<std::uint16_t>(step));
        (*stack)->deliver(packet, peerId(peer));
        break;
      }
      case 5:
      case 6: {
        *clock += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 70000));
        (*stack)->tick();
        break;
      }
      case 7:
      case 8: {
        if (accepted.empty()) break;
        auto& c = accepted[input.ConsumeIntegralInRange<std::size_t>(0, accepted.size() - 1)];
        // Real-time deadlines just ahead: calls return at once when they can, else very soon.
        c->setDeadline(std::chrono::steady_clock::now() + std::chrono::microseconds(50));
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
          case 0: {
            std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, buffer.size());
            (void)c->write(std::span(buffer).first(n));
            break;
          }
          case 1: (void)c->read(buffer); break;
          case 2: (void)c->closeWrite(); break;
          case 3: (void)c->close(); break;
          default: c->abort(); break;
        }
        break;
      }
      case 9:
        if (input.ConsumeBool()) {
          (*stack)->abortConnectionsWith(peerId(peer));
        } else {
          fuzz::check((*stack)->connectionCount() <= options.maxConnections, "the table is bounded");
          fuzz::check((*stack)->connectionCountWith(peerId(peer)) <= (*stack)->connectionCount(), "per peer counts");
        }
        break;
    }
  }
  accepted.clear();
  (*stack)->close();
  return 0;
}
