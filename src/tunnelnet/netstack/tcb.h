#pragma once
// One TCP connection as a pure state machine: segments, timer expiries and application calls
// go in (each with the current time), IPv4 packets to send come out in a queue. It does no
// I/O, takes no locks and reads no clock, so every path can be driven step by step.
//
// What it implements: active and passive open (simultaneous open too), sequence and
// acknowledgement tracking, a fixed receive window with receiver-side silly-window avoidance,
// reassembly of out-of-order data within the window, delayed acknowledgements, retransmission
// with the RFC 6298 timeout, Karn's rule and exponential backoff, giving up with a reset after
// a bounded number of timeouts, NewReno congestion control, zero-window probing, FIN in both
// directions through every closing state, and the RFC 5961 checks on RST and SYN.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tunnelnet/netstack/byte_queue.h"
#include "tunnelnet/netstack/rto.h"
#include "tunnelnet/netstack/tcp_config.h"
#include "tunnelnet/netstack/tcp_segment.h"

namespace velon::tunnelnet::netstack {

enum class TcpState {
  Closed,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};
const char* tcpStateName(TcpState state);

// How a connection ended when it did not end normally.
enum class TcbError {
  None,
  Refused,   // our SYN was answered with a reset
  Reset,     // the peer reset the connection
  TimedOut,  // retransmissions were not acknowledged; we gave up and sent a reset
};

using PacketQueue = std::vector<std::vector<std::uint8_t>>;

struct TcbAddress {
  Ipv4Address localAddress;
  std::uint16_t localPort = 0;
  Ipv4Address remoteAddress;
  std::uint16_t remotePort = 0;
};

class Tcb {
 public:
  Tcb(const TcpConfig& config, const TcbAddress& address, std::uint32_t iss);

  // Active open: sends the SYN.
  void open(TimePoint now, PacketQueue& out);
  // Passive open from a SYN that arrived on a listening port: sends the SYN-ACK.
  void openFrom(const TcpSegment& syn, TimePoint now, PacketQueue& out);

  void onSegment(const TcpSegment& segment, TimePoint now, PacketQueue& out);
  // Runs whatever timers are due at now.
  void onTimer(TimePoint now, PacketQueue& out);

  // Queues as much of data as the send buffer has room for and sends what the windows allow;
  // returns how many bytes were taken. Takes nothing once the write side is closed.
  std::size_t write(std::span<const std::uint8_t> data, TimePoint now, PacketQueue& out);
  // Moves received bytes into out; returns how many (0 when none are buffered).
  std::size_t read(std::span<std::uint8_t> out, TimePoint now, PacketQueue& packets);
  // Sends FIN after the queued data.
  void closeWrite(TimePoint now, PacketQueue& out);
  // closeWrite, and from now on received data is acknowledged and dropped: nobody will read it.
  // Unless it has reached TIME-WAIT within TcpConfig::closedLifetime, it is then reset.
  void close(TimePoint now, PacketQueue& out);
  // Resets a synchronized connection and ends it at once.
  void abort(PacketQueue& out);

  TcpState state() const { return state_; }
  TcbError error() const { return error_; }
  const TcbAddress& address() const { return address_; }
  // Reached ESTABLISHED at some point (the handshake completed).
  bool synchronized() const { return synchronized_; }
  std::size_t readable() const { return recvBuf_.size(); }
  // The peer's FIN has been received in order: after the buffered bytes, the stream ends.
  bool finReceived() const { return finReceived_; }
  bool writeClosed() const { return finQueued_; }
  // Room in the send buffer (0 once the write side is closed).
  std::size_t writeSpace() const;
  std::optional<TimePoint> nextDeadline() const;

  // In TIME-WAIT, a new SYN whose sequence number is beyond the old connection's may start a
  // new connection on the same addresses (RFC 1122 4.2.2.13).
  bool acceptsNewSyn(const TcpSegment& syn) const;

 private:
  struct OutOfOrder {
    std::vector<std::uint8_t> data;
    bool fin = false;
  };

  bool canSendData() const;
  std::uint32_t dataEnd() const {
    return sndBufSeq_ + static_cast<std::uint32_t>(sendBuf_.size());
  }
  bool finUnsent() const;

  void onSegmentSynSent(const TcpSegment& seg, TimePoint now, PacketQueue& out);
  bool acceptable(const TcpSegment& seg) const;
  // Processes the acknowledgement field; false when the segment is to be dropped.
  bool processAck(const TcpSegment& seg, TimePoint now, PacketQueue& out);
  void onNewAck(std::uint32_t ack, TimePoint now, PacketQueue& out);
  void onDuplicateAck(TimePoint now, PacketQueue& out);
  void processData(const TcpSegment& seg, std::uint32_t seq, TimePoint now, PacketQueue& out);
  void deliver(std::span<const std::uint8_t> data);
  // Moves queued out-of-order data that now fits; finReached when a queued FIN came in line.
  bool drainOutOfOrder(bool& finReached);
  void onFinReceived(TimePoint now);
  void onFinAcked(TimePoint now);

  void transmit(TimePoint now, PacketQueue& out);
  // Sends data (and the FIN when it fits) starting at seq, up to maxLength bytes; returns the
  // sequence space the segment took. Does not move sndNxt.
  std::uint32_t sendDataAt(std::uint32_t seq, std::uint32_t maxLength, TimePoint now,
                           PacketQueue& out);
  void sendSyn(PacketQueue& out);
  void sendAck(PacketQueue& out);
  // Our addresses and ports with this sequence number and these flags.
  TcpHeader header(std::uint32_t seq, std::uint8_t flags) const;
  void sendReset(std::uint32_t seq, PacketQueue& out);
  void emit(std::uint32_t seq, std::uint8_t flags, std::size_t bufferOffset, std::size_t length,
            bool mssOption, PacketQueue& out);
  std::uint16_t windowToAdvertise();
  std::uint32_t offeredWindow() const;

  void onRetransmitTimeout(TimePoint now, PacketQueue& out);
  void onPersistTimeout(TimePoint now, PacketQueue& out);
  void giveUp(PacketQueue& out);
  void updateSendTimers(TimePoint now);
  void scheduleAck(TimePoint now, PacketQueue& out, bool immediately);
  void enterClosed(TcbError error);
  void enterTimeWait(TimePoint now);

  TcpConfig config_;
  TcbAddress address_;
  TcpState state_ = TcpState::Closed;
  TcbError error_ = TcbError::None;
  bool synchronized_ = false;
  std::uint16_t ipId_ = 0;

  // Send side. sendBuf_ holds the bytes from sndBufSeq_ on (acknowledged bytes are dropped);
  // a queued FIN takes the sequence number right after them.
  std::uint32_t iss_;
  std::uint32_t sndUna_;
  std::uint32_t sndNxt_;
  std::uint32_t sndMax_;  // highest sequence number sent so far (sndNxt rewinds on timeout)
  std::uint32_t sndBufSeq_;
  std::uint32_t sndWnd_ = 0;
  std::uint32_t sndWl1_ = 0;
  std::uint32_t sndWl2_ = 0;
  std::uint32_t maxSndWnd_ = 0;
  std::uint16_t sndMss_ = kDefaultPeerMss;
  ByteQueue sendBuf_;
  bool finQueued_ = false;
  bool finAcked_ = false;

  // Congestion control (RFC 5681 with the NewReno recovery of RFC 6582).
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0xffffffffu;
  std::uint32_t recover_ = 0;
  int dupAcks_ = 0;
  bool inRecovery_ = false;

  // Retransmission and probing.
  RtoEstimator rto_;
  struct Timing {
    std::uint32_t seq;
    TimePoint sentAt;
  };
  std::optional<Timing> timing_;  // the one segment being timed (never a retransmitted one)
  int retries_ = 0;
  bool persisting_ = false;
  int persistBackoff_ = 0;
  int probesUnanswered_ = 0;
  std::optional<TimePoint> rexmtDeadline_;
  std::optional<TimePoint> persistDeadline_;
  std::optional<TimePoint> delayedAckDeadline_;
  std::optional<TimePoint> closeDeadline_;  // TIME-WAIT, or FIN-WAIT-2 of a closed connection
  std::optional<TimePoint> closedDeadline_;  // end of closedLifetime after close()

  // Receive side.
  std::uint32_t irs_ = 0;
  std::uint32_t rcvNxt_ = 0;
  std::uint32_t rcvAdvEdge_ = 0;  // right edge of the window last advertised
  std::uint64_t rcvOffset_ = 0;   // stream offset of rcvNxt (data bytes only)
  ByteQueue recvBuf_;
  std::map<std::uint64_t, OutOfOrder> outOfOrder_;  // by stream offset
  std::size_t outOfOrderBytes_ = 0;
  int unackedSegments_ = 0;
  bool finReceived_ = false;
  bool discardInput_ = false;
};

}  // namespace velon::tunnelnet::netstack
