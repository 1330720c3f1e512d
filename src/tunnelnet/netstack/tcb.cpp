#include "tunnelnet/netstack/tcb.h"

#include <algorithm>

#include "tunnelnet/netstack/sequence.h"

namespace velon::tunnelnet::netstack {

using namespace tcpflag;

namespace {

constexpr std::uint32_t kMaxWindowField = 0xffff;
constexpr std::uint32_t kMaxCongestionWindow = 1u << 30;

void earliest(std::optional<TimePoint>& acc, const std::optional<TimePoint>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

bool due(const std::optional<TimePoint>& t, TimePoint now) { return t && *t <= now; }

}  // namespace

const char* tcpStateName(TcpState state) {
  switch (state) {
    case TcpState::Closed: return "CLOSED";
    case TcpState::SynSent: return "SYN-SENT";
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
  }
  return "?";
}

Tcb::Tcb(const TcpConfig& config, const TcbAddress& address, std::uint32_t iss)
    : config_(config),
      address_(address),
      ipId_(static_cast<std::uint16_t>(iss >> 7)),
      iss_(iss),
      sndUna_(iss),
      sndNxt_(iss),
      sndMax_(iss),
      sndBufSeq_(iss + 1),
      recover_(iss),
      rto_(config.initialRto, config.minRto, config.maxRto) {
  config_.receiveBuffer = std::min<std::uint32_t>(config_.receiveBuffer, kMaxWindowField);
  config_.mss = std::max<std::uint16_t>(config_.mss, kMinPeerMss);
}

// ---------------------------------------------------------------------------------------------
// Opening

void Tcb::open(TimePoint now, PacketQueue& out) {
  state_ = TcpState::SynSent;
  sendSyn(out);
  sndNxt_ = sndMax_ = iss_ + 1;
  timing_ = Timing{iss_, now};
  updateSendTimers(now);
}

void Tcb::openFrom(const TcpSegment& syn, TimePoint now, PacketQueue& out) {
  irs_ = syn.seq;
  rcvNxt_ = rcvAdvEdge_ = syn.seq + 1;
  sndWnd_ = maxSndWnd_ = syn.window;
  sndWl1_ = syn.seq;
  sndWl2_ = iss_;
  sndMss_ = std::clamp<std::uint16_t>(syn.mss.value_or(kDefaultPeerMss), kMinPeerMss, config_.mss);
  state_ = TcpState::SynReceived;
  sendSyn(out);
  sndNxt_ = sndMax_ = iss_ + 1;
  timing_ = Timing{iss_, now};
  updateSendTimers(now);
}

bool Tcb::acceptsNewSyn(const TcpSegment& syn) const {
  return state_ == TcpState::TimeWait && syn.has(kSyn) && !syn.has(kAck) && !syn.has(kRst) &&
         seqGt(syn.seq, rcvNxt_);
}

// ---------------------------------------------------------------------------------------------
// Segment arrival

void Tcb::onSegmentSynSent(const TcpSegment& seg, TimePoint now, PacketQueue& out) {
  bool ackOk = false;
  if (seg.has(kAck)) {
    if (seqLe(seg.ack, iss_) || seqGt(seg.ack, sndMax_)) {
      if (!seg.has(kRst)) sendReset(seg.ack, out);
      return;
    }
    ackOk = true;
  }
  if (seg.has(kRst)) {
    if (ackOk) enterClosed(TcbError::Refused);
    return;
  }
  if (!seg.has(kSyn)) return;

  irs_ = seg.seq;
  rcvNxt_ = seg.seq + 1;
  rcvAdvEdge_ = rcvNxt_ + config_.receiveBuffer;  // what our SYN offered
  sndMss_ = std::clamp<std::uint16_t>(seg.mss.value_or(kDefaultPeerMss), kMinPeerMss, config_.mss);
  sndWnd_ = maxSndWnd_ = seg.window;
  sndWl1_ = seg.seq;
  sndWl2_ = seg.ack;
  if (!ackOk) {
    // Both sides opened at once: answer with our SYN again, now acknowledging theirs.
    state_ = TcpState::SynReceived;
    timing_.reset();
    sendSyn(out);
    return;
  }
  if (timing_ && seqGt(seg.ack, timing_->seq)) rto_.sample(now - timing_->sentAt);
  timing_.reset();
  sndUna_ = seg.ack;
  retries_ = 0;
  rexmtDeadline_.reset();
  state_ = TcpState::Established;
  synchronized_ = true;
  cwnd_ = std::min<std::uint32_t>(10u * sndMss_, std::max<std::uint32_t>(2u * sndMss_, 14600));
  if (!seg.payload.empty() || seg.has(kFin)) {
    processData(seg, seg.seq + 1, now, out);
  }
  if (state_ != TcpState::Closed) sendAck(out);
  updateSendTimers(now);
}

std::uint32_t Tcb::offeredWindow() const {
  return seqGt(rcvAdvEdge_, rcvNxt_) ? rcvAdvEdge_ - rcvNxt_ : 0;
}

bool Tcb::acceptable(const TcpSegment& seg) const {
  std::uint32_t window = offeredWindow();
  std::uint32_t length = seg.length();
  auto inWindow = [&](std::uint32_t s) { return seqGe(s, rcvNxt_) && seqLt(s, rcvNxt_ + window); };
  if (length == 0) return window == 0 ? seg.seq == rcvNxt_ : inWindow(seg.seq);
  // With a closed window a segment at exactly rcvNxt still counts: its acknowledgement and
  // window are needed (a probe answering our probe), and its data is trimmed away later.
  if (window == 0) return seg.seq == rcvNxt_;
  return inWindow(seg.seq) || inWindow(seg.seq + length - 1);
}

void Tcb::onSegment(const TcpSegment& seg, TimePoint now, PacketQueue& out) {
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynSent) {
    onSegmentSynSent(seg, now, out);
    return;
  }
  if (state_ == TcpState::SynReceived && seg.has(kSyn) && !seg.has(kRst) && seg.seq == irs_) {
    if (seg.has(kAck) && seqGt(seg.ack, sndUna_) && seqLe(seg.ack, sndMax_)) {
      // Simultaneous open: the peer's SYN-ACK acknowledges our SYN; its SYN we already have.
      TcpSegment rest = seg;
      rest.flags &= static_cast<std::uint8_t>(~kSyn);
      rest.seq = irs_ + 1;
      onSegment(rest, now, out);
      return;
    }
    // The peer did not get our SYN-ACK and repeats its SYN.
    sendSyn(out);
    return;
  }

  if (!acceptable(seg)) {
    if (seg.has(kRst)) return;
    if (state_ == TcpState::TimeWait && seg.has(kFin)) closeDeadline_ = now + config_.timeWait;
    // The acknowledgement on a segment we cannot take may still be good: a peer that rewound
    // after a timeout sends pure ACKs behind our rcvNxt, and one sending into our closed
    // window sends them ahead of it (the allowance RFC 9293 asks for). Ignoring them would
    // leave the peer's data unacknowledged until it gave up.
    bool plausible = seqGe(seg.seq, rcvNxt_ - kMaxWindowField) &&
                     seqLe(seg.seq, rcvNxt_ + std::max<std::uint32_t>(offeredWindow(), 1));
    if (plausible && synchronized_ && seg.has(kAck) && !seg.has(kSyn) && canSendData()) {
      if (!processAck(seg, now, out) || state_ == TcpState::Closed) return;
    }
    // Answer data, FINs and anything behind rcvNxt (a keep-alive probe looks like that), but
    // not a pure ACK ahead of it: two peers would otherwise acknowledge each other forever.
    if (seg.length() > 0 || !plausible || seqLt(seg.seq, rcvNxt_)) sendAck(out);
    return;
  }

  if (seg.has(kRst)) {
    // Only an exact match resets (RFC 5961); one elsewhere in the window gets a challenge ACK,
    // which a genuine peer answers with a reset we then accept. That holds in TIME-WAIT too:
    // a peer that opens again from the same port with a smaller sequence number (a phone
    // whose tunnel endpoint started afresh) gets our ACK, answers it with this reset, and its
    // next SYN opens; ignoring the reset would keep it out for the whole TIME-WAIT. Only the
    // peer itself reaches us through its tunnel session.
    if (seg.seq != rcvNxt_) {
      sendAck(out);
      return;
    }
    // In TIME-WAIT both directions are complete: the reset only ends the wait, and what the
    // application has still to read stays readable up to its end. A peer that has already
    // forgotten the connection answers our ACK of its repeated FIN with exactly this reset.
    enterClosed(state_ == TcpState::TimeWait ? TcbError::None : TcbError::Reset);
    return;
  }

  if (seg.has(kSyn)) {
    sendAck(out);  // challenge ACK (RFC 5961): a real peer restarting resets us in answer
    return;
  }

  if (!seg.has(kAck)) return;

  if (state_ == TcpState::SynReceived) {
    if (!(seqGt(seg.ack, sndUna_) && seqLe(seg.ack, sndMax_))) {
      sendReset(seg.ack, out);
      return;
    }
    state_ = finQueued_ ? TcpState::FinWait1 : TcpState::Established;
    synchronized_ = true;
    cwnd_ = std::min<std::uint32_t>(10u * sndMss_, std::max<std::uint32_t>(2u * sndMss_, 14600));
  }

  if (!processAck(seg, now, out)) return;
  if (state_ == TcpState::Closed) return;

  if (state_ == TcpState::TimeWait) {
    if (seg.has(kFin)) {
      closeDeadline_ = now + config_.timeWait;
      sendAck(out);
    }
    return;
  }

  processData(seg, seg.seq, now, out);
  updateSendTimers(now);
}

bool Tcb::processAck(const TcpSegment& seg, TimePoint now, PacketQueue& out) {
  if (seqGt(seg.ack, sndMax_)) {
    sendAck(out);  // acknowledges something never sent
    return false;
  }
  bool windowChanged = false;
  if (seqLt(sndWl1_, seg.seq) || (sndWl1_ == seg.seq && seqLe(sndWl2_, seg.ack))) {
    windowChanged = seg.window != sndWnd_;
    sndWnd_ = seg.window;
    sndWl1_ = seg.seq;
    sndWl2_ = seg.ack;
    maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
  }
  probesUnanswered_ = 0;  // the peer is alive

  if (seqGt(seg.ack, sndUna_)) {
    onNewAck(seg.ack, now, out);
  } else if (seg.ack == sndUna_ && seg.payload.empty() && !seg.has(kFin) && !windowChanged &&
             seqGt(sndMax_, sndUna_) && !persisting_) {
    onDuplicateAck(now, out);
  }

  if (persisting_ && sndWnd_ > 0) {
    // The window opened: resume normal sending from the first unacknowledged byte.
    persisting_ = false;
    persistDeadline_.reset();
    persistBackoff_ = 0;
    sndNxt_ = sndUna_;
  }
  if (state_ == TcpState::Closed) return false;
  transmit(now, out);
  updateSendTimers(now);
  return true;
}

void Tcb::onNewAck(std::uint32_t ack, TimePoint now, PacketQueue& out) {
  std::uint32_t acked = ack - sndUna_;
  if (timing_ && seqGt(ack, timing_->seq)) {
    rto_.sample(now - timing_->sentAt);
    timing_.reset();
  }
  std::uint32_t end = dataEnd();
  std::uint32_t dataAcked = seqMin(ack, end);
  if (seqGt(dataAcked, sndBufSeq_)) {
    sendBuf_.consume(dataAcked - sndBufSeq_);
    sndBufSeq_ = dataAcked;
  }
  sndUna_ = ack;
  if (seqLt(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
  retries_ = 0;
  rexmtDeadline_.reset();

  if (inRecovery_) {
    if (seqGe(ack, recover_)) {
      // Full acknowledgement: leave recovery with the halved window.
      inRecovery_ = false;
      cwnd_ = std::min(ssthresh_, (sndMax_ - sndUna_) + sndMss_);
    } else {
      // Partial acknowledgement: the next hole is lost as well.
      sendDataAt(sndUna_, sndMss_, now, out);
      cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + sndMss_;
    }
  } else if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<std::uint32_t>(acked, sndMss_);
  } else {
    cwnd_ += std::max<std::uint32_t>(1, static_cast<std::uint32_t>(
                                            std::uint64_t{sndMss_} * sndMss_ / std::max(cwnd_, 1u)));
  }
  cwnd_ = std::min(cwnd_, kMaxCongestionWindow);
  dupAcks_ = 0;

  if (finQueued_ && !finAcked_ && seqGt(ack, end)) onFinAcked(now);
}

void Tcb::onDuplicateAck(TimePoint now, PacketQueue& out) {
  ++dupAcks_;
  if (inRecovery_) {
    cwnd_ = std::min(cwnd_ + sndMss_, kMaxCongestionWindow);  // a segment has left the network
    return;
  }
  if (dupAcks_ != 3 || !seqGe(sndUna_, recover_)) return;
  // Fast retransmit (three duplicates mean the segment at sndUna is lost, not late).
  std::uint32_t flight = sndMax_ - sndUna_;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * sndMss_);
  recover_ = sndMax_;
  inRecovery_ = true;
  timing_.reset();
  sendDataAt(sndUna_, sndMss_, now, out);
  cwnd_ = ssthresh_ + 3u * sndMss_;
  rexmtDeadline_ = now + rto_.rto();
}

void Tcb::onFinAcked(TimePoint now) {
  finAcked_ = true;
  switch (state_) {
    case TcpState::FinWait1:
      state_ = TcpState::FinWait2;
      if (discardInput_) closeDeadline_ = now + config_.finWait2Timeout;
      break;
    case TcpState::Closing:
      enterTimeWait(now);
      break;
    case TcpState::LastAck:
      enterClosed(TcbError::None);
      break;
    default:
      break;
  }
}

void Tcb::processData(const TcpSegment& seg, std::uint32_t seq, TimePoint now, PacketQueue& out) {
  bool receiving = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                   state_ == TcpState::FinWait2;
  std::span<const std::uint8_t> data = seg.payload;
  bool fin = seg.has(kFin);
  if (!receiving) {
    // The peer's FIN is already in; anything more is a repeat: acknowledge it.
    if (!data.empty() || fin) sendAck(out);
    return;
  }
  bool hadData = !data.empty();

  // Cut what we already have from the front, and what lies beyond the window from the back.
  std::int32_t offset = static_cast<std::int32_t>(seq - rcvNxt_);
  if (offset < 0) {
    std::size_t cut = std::min<std::size_t>(static_cast<std::size_t>(-static_cast<std::int64_t>(offset)), data.size());
    data = data.subspan(cut);
    offset += static_cast<std::int32_t>(cut);
    if (offset < 0) {
      fin = false;  // even the FIN is old
      offset = 0;
    }
  }
  std::uint32_t window = offeredWindow();
  std::uint64_t start = static_cast<std::uint64_t>(offset);
  if (start + data.size() > window) {
    std::size_t keep = start >= window ? 0 : static_cast<std::size_t>(window - start);
    // A bare FIN right at the left edge is taken even with a closed window: it needs no room.
    bool bareFinAtEdge = fin && data.empty() && offset == 0;
    data = data.first(std::min(keep, data.size()));
    if (!bareFinAtEdge) fin = false;
  }

  if (data.empty() && !fin) {
    if (hadData) sendAck(out);  // duplicate or beyond the window: tell the peer where we are
    return;
  }

  if (offset > 0) {
    // Out of order: keep it for later when it fits, and acknowledge at once so that the
    // sender sees duplicates and retransmits the hole quickly.
    bool room = outOfOrderBytes_ + data.size() <= config_.receiveBuffer &&
                outOfOrder_.size() < config_.outOfOrderSegments;
    if (room && !discardInput_) {
      std::uint64_t key = rcvOffset_ + static_cast<std::uint64_t>(offset);
      auto [it, inserted] = outOfOrder_.try_emplace(key);
      if (inserted || it->second.data.size() < data.size()) {
        outOfOrderBytes_ -= it->second.data.size();
        it->second.data.assign(data.begin(), data.end());
        it->second.fin = fin;
        outOfOrderBytes_ += data.size();
      }
    }
    sendAck(out);
    return;
  }

  deliver(data);
  if (fin) {
    // The stream ends here: whatever was kept for sequence numbers from the FIN on is not data.
    onFinReceived(now);
    sendAck(out);
    return;
  }
  bool finQueuedBehind = false;
  bool filledHole = drainOutOfOrder(finQueuedBehind);
  if (finQueuedBehind) {
    onFinReceived(now);
    sendAck(out);
    return;
  }
  scheduleAck(now, out, filledHole);
}

void Tcb::deliver(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (!discardInput_) recvBuf_.append(data);
  rcvNxt_ += static_cast<std::uint32_t>(data.size());
  rcvOffset_ += data.size();
}

bool Tcb::drainOutOfOrder(bool& finReached) {
  bool any = false;
  while (!outOfOrder_.empty()) {
    auto it = outOfOrder_.begin();
    if (it->first > rcvOffset_) break;
    std::uint64_t end = it->first + it->second.data.size();
    if (end >= rcvOffset_) {
      std::size_t skip = static_cast<std::size_t>(rcvOffset_ - it->first);
      deliver(std::span<const std::uint8_t>(it->second.data).subspan(skip));
      if (it->second.fin) finReached = true;
    }
    outOfOrderBytes_ -= it->second.data.size();
    outOfOrder_.erase(it);
    any = true;
    if (finReached) break;
  }
  return any;
}

void Tcb::onFinReceived(TimePoint now) {
  finReceived_ = true;
  rcvNxt_ += 1;
  switch (state_) {
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (finAcked_) {
        enterTimeWait(now);
      } else {
        state_ = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      enterTimeWait(now);
      break;
    default:
      break;
  }
  outOfOrder_.clear();
  outOfOrderBytes_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Application calls

std::size_t Tcb::writeSpace() const {
  if (finQueued_ || state_ == TcpState::Closed) return 0;
  return config_.sendBuffer > sendBuf_.size() ? config_.sendBuffer - sendBuf_.size() : 0;
}

std::size_t Tcb::write(std::span<const std::uint8_t> data, TimePoint now, PacketQueue& out) {
  std::size_t n = std::min(data.size(), writeSpace());
  if (n == 0) return 0;
  sendBuf_.append(data.first(n));
  transmit(now, out);
  updateSendTimers(now);
  return n;
}

std::size_t Tcb::read(std::span<std::uint8_t> buffer, TimePoint now, PacketQueue& out) {
  std::uint32_t before = offeredWindow();
  std::size_t n = recvBuf_.read(buffer);
  if (n == 0 || !synchronized_ || finReceived_) return n;
  // Tell the peer about the room we made once it is worth a segment or two, so that a sender
  // stalled on a full window does not wait for its probe timer.
  std::uint32_t room = config_.receiveBuffer - static_cast<std::uint32_t>(recvBuf_.size());
  std::uint32_t worth = std::min<std::uint32_t>(2u * config_.mss, config_.receiveBuffer / 2);
  if (room >= before + worth) {
    sendAck(out);
    updateSendTimers(now);
  }
  return n;
}

void Tcb::closeWrite(TimePoint now, PacketQueue& out) {
  if (finQueued_) return;
  switch (state_) {
    case TcpState::SynSent:
      enterClosed(TcbError::None);
      return;
    case TcpState::SynReceived:
    case TcpState::Established:
      finQueued_ = true;
      if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
      break;
    case TcpState::CloseWait:
      finQueued_ = true;
      state_ = TcpState::LastAck;
      break;
    default:
      return;
  }
  transmit(now, out);
  updateSendTimers(now);
}

void Tcb::close(TimePoint now, PacketQueue& out) {
  discardInput_ = true;
  recvBuf_.clear();
  outOfOrder_.clear();
  outOfOrderBytes_ = 0;
  closeWrite(now, out);
  if (state_ == TcpState::FinWait2 && !closeDeadline_) {
    closeDeadline_ = now + config_.finWait2Timeout;
  }
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait && !closedDeadline_) {
    closedDeadline_ = now + config_.closedLifetime;
  }
}

void Tcb::abort(PacketQueue& out) {
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
    case TcpState::CloseWait:
      sendReset(sndNxt_, out);
      break;
    default:
      break;
  }
  enterClosed(TcbError::None);
}

// ---------------------------------------------------------------------------------------------
// Sending

bool Tcb::canSendData() const {
  switch (state_) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      return true;
    default:
      return false;
  }
}

bool Tcb::finUnsent() const { return finQueued_ && seqLe(sndNxt_, dataEnd()); }

void Tcb::transmit(TimePoint now, PacketQueue& out) {
  if (!canSendData() || persisting_) return;
  for (;;) {
    std::uint32_t end = dataEnd();
    std::uint32_t window = std::min(sndWnd_, cwnd_);
    std::uint32_t limit = sndUna_ + window;
    std::uint32_t room = seqGt(limit, sndNxt_) ? limit - sndNxt_ : 0;
    if (seqLt(sndNxt_, end)) {
      std::uint32_t pending = end - sndNxt_;
      std::uint32_t length = std::min<std::uint32_t>({pending, room, sndMss_});
      if (length == 0) return;
      // Sender-side silly-window avoidance: a short segment only when it carries everything
      // that is queued, or when nothing is in flight to bring a wider window back.
      bool full = length == sndMss_ || length == pending;
      bool nothingInFlight = sndNxt_ == sndUna_;
      bool halfWindow = length >= maxSndWnd_ / 2;
      if (!full && !nothingInFlight && !halfWindow) return;
      bool newData = sndNxt_ == sndMax_;
      std::uint32_t taken = sendDataAt(sndNxt_, length, now, out);
      if (newData && !timing_) timing_ = Timing{sndNxt_, now};
      sndNxt_ += taken;
      continue;
    }
    if (finUnsent() && sndNxt_ == end && seqGt(sndUna_ + sndWnd_, sndNxt_)) {
      sendDataAt(sndNxt_, 0, now, out);
      sndNxt_ += 1;
    }
    return;
  }
}

std::uint32_t Tcb::sendDataAt(std::uint32_t seq, std::uint32_t maxLength, TimePoint now,
                              PacketQueue& out) {
  (void)now;
  std::uint32_t end = dataEnd();
  std::uint32_t available = seqLt(seq, end) ? end - seq : 0;
  std::uint32_t length = std::min(maxLength, available);
  bool fin = finQueued_ && seq + length == end;
  std::uint8_t flags = kAck;
  if (length > 0 && seq + length == end) flags |= kPsh;
  if (fin) flags |= kFin;
  if (length == 0 && !fin) return 0;
  emit(seq, flags, seq - sndBufSeq_, length, false, out);
  std::uint32_t taken = length + (fin ? 1 : 0);
  sndMax_ = seqMax(sndMax_, seq + taken);
  return taken;
}

void Tcb::sendSyn(PacketQueue& out) {
  std::uint8_t flags = kSyn;
  if (state_ == TcpState::SynReceived) flags |= kAck;
  emit(iss_, flags, 0, 0, true, out);
}

void Tcb::sendAck(PacketQueue& out) { emit(sndNxt_, kAck, 0, 0, false, out); }

TcpHeader Tcb::header(std::uint32_t seq, std::uint8_t flags) const {
  TcpHeader h;
  h.source = address_.localAddress;
  h.destination = address_.remoteAddress;
  h.sourcePort = address_.localPort;
  h.destinationPort = address_.remotePort;
  h.seq = seq;
  h.flags = flags;
  return h;
}

void Tcb::sendReset(std::uint32_t seq, PacketQueue& out) {
  TcpHeader h = header(seq, kRst);
  out.push_back(buildTcpPacket(h, {}, ipId_++));
}

void Tcb::emit(std::uint32_t seq, std::uint8_t flags, std::size_t bufferOffset,
               std::size_t length, bool mssOption, PacketQueue& out) {
  TcpHeader h = header(seq, flags);
  if (flags & kAck) h.ack = rcvNxt_;
  h.window = windowToAdvertise();
  if (mssOption) h.mss = config_.mss;
  auto& packet = out.emplace_back();
  auto room = startTcpPacket(packet, h, length, ipId_++);
  if (length > 0) sendBuf_.copyOut(bufferOffset, room);
  finishTcpPacket(packet);
  if (flags & kAck) {
    unackedSegments_ = 0;
    delayedAckDeadline_.reset();
  }
}

std::uint16_t Tcb::windowToAdvertise() {
  std::uint32_t capacity = config_.receiveBuffer;
  std::uint32_t room = discardInput_ ? capacity : capacity - static_cast<std::uint32_t>(recvBuf_.size());
  std::uint32_t offered = offeredWindow();
  // Receiver-side silly-window avoidance: move the right edge only by a worthwhile amount,
  // and never pull it back.
  std::uint32_t threshold = std::min<std::uint32_t>(capacity / 2, config_.mss);
  std::uint32_t window = room >= offered + threshold ? room : offered;
  window = std::min(window, kMaxWindowField);
  if (seqGt(rcvNxt_ + window, rcvAdvEdge_)) rcvAdvEdge_ = rcvNxt_ + window;
  return static_cast<std::uint16_t>(window);
}

void Tcb::scheduleAck(TimePoint now, PacketQueue& out, bool immediately) {
  ++unackedSegments_;
  if (immediately || unackedSegments_ >= 2 || config_.delayedAck <= Duration::zero()) {
    sendAck(out);
    return;
  }
  if (!delayedAckDeadline_) delayedAckDeadline_ = now + config_.delayedAck;
}

// ---------------------------------------------------------------------------------------------
// Timers

std::optional<TimePoint> Tcb::nextDeadline() const {
  std::optional<TimePoint> next;
  earliest(next, rexmtDeadline_);
  earliest(next, persistDeadline_);
  earliest(next, delayedAckDeadline_);
  earliest(next, closeDeadline_);
  earliest(next, closedDeadline_);
  return next;
}

void Tcb::onTimer(TimePoint now, PacketQueue& out) {
  if (due(closedDeadline_, now)) {
    // Closed long ago and still not done, however the peer answered: give it up. In FIN-WAIT-2
    // the peer has everything we sent; a reset would only make it drop what it has not read.
    closedDeadline_.reset();
    if (state_ == TcpState::FinWait2) {
      enterClosed(TcbError::None);
    } else {
      giveUp(out);
    }
    return;
  }
  if (due(closeDeadline_, now)) {
    // TIME-WAIT is over, or a closed connection's peer never sent its FIN.
    closeDeadline_.reset();
    if (state_ == TcpState::TimeWait || state_ == TcpState::FinWait2) {
      enterClosed(TcbError::None);
      return;
    }
  }
  if (due(delayedAckDeadline_, now)) {
    delayedAckDeadline_.reset();
    if (state_ != TcpState::Closed) sendAck(out);
  }
  if (due(rexmtDeadline_, now)) {
    rexmtDeadline_.reset();
    onRetransmitTimeout(now, out);
    if (state_ == TcpState::Closed) return;
  }
  if (due(persistDeadline_, now)) {
    persistDeadline_.reset();
    onPersistTimeout(now, out);
  }
}

void Tcb::onRetransmitTimeout(TimePoint now, PacketQueue& out) {
  bool handshake = state_ == TcpState::SynSent || state_ == TcpState::SynReceived;
  int limit = handshake ? config_.maxSynRetransmissions : config_.maxRetransmissions;
  if (++retries_ > limit) {
    giveUp(out);
    return;
  }
  rto_.backoff();
  timing_.reset();  // Karn: no sample from a retransmitted segment
  if (handshake) {
    sendSyn(out);
    rexmtDeadline_ = now + rto_.rto();
    return;
  }
  // Loss: restart from one segment and resend from the first unacknowledged byte.
  std::uint32_t flight = sndMax_ - sndUna_;
  ssthresh_ = std::max<std::uint32_t>(flight / 2, 2u * sndMss_);
  cwnd_ = sndMss_;
  inRecovery_ = false;
  dupAcks_ = 0;
  recover_ = sndMax_;
  sndNxt_ = sndUna_;
  transmit(now, out);
  if (sndNxt_ == sndUna_) {
    // Nothing fit in the offered window (the peer shrank it): resend the first segment anyway.
    sndNxt_ += sendDataAt(sndUna_, sndMss_, now, out);
  }
  rexmtDeadline_ = now + rto_.rto();
  updateSendTimers(now);
}

void Tcb::onPersistTimeout(TimePoint now, PacketQueue& out) {
  if (!persisting_) return;
  if (++probesUnanswered_ > config_.maxRetransmissions) {
    giveUp(out);
    return;
  }
  // The probe carries the next byte (or the FIN): when the window has opened meanwhile the
  // peer takes it, otherwise it answers with its current window.
  std::uint32_t taken = sendDataAt(sndUna_, 1, now, out);
  sndMax_ = seqMax(sndMax_, sndUna_ + taken);
  ++persistBackoff_;
  Duration wait = rto_.rto();
  for (int i = 0; i < persistBackoff_ && wait < config_.maxRto; ++i) wait *= 2;
  persistDeadline_ = now + std::min(wait, config_.maxRto);
}

void Tcb::giveUp(PacketQueue& out) {
  sendReset(sndNxt_, out);
  enterClosed(TcbError::TimedOut);
}

void Tcb::updateSendTimers(TimePoint now) {
  if (state_ == TcpState::Closed || state_ == TcpState::TimeWait) {
    rexmtDeadline_.reset();
    persistDeadline_.reset();
    persisting_ = false;
    return;
  }
  bool unsent = seqLt(sndNxt_, dataEnd()) || finUnsent();
  if (canSendData() && sndWnd_ == 0 && unsent && sndNxt_ == sndUna_) {
    if (!persisting_) {
      persisting_ = true;
      persistBackoff_ = 0;
      persistDeadline_ = now + rto_.rto();
    }
    rexmtDeadline_.reset();
    return;
  }
  persisting_ = false;
  persistDeadline_.reset();
  if (seqGt(sndMax_, sndUna_)) {
    if (!rexmtDeadline_) rexmtDeadline_ = now + rto_.rto();
  } else {
    rexmtDeadline_.reset();
  }
}

void Tcb::enterTimeWait(TimePoint now) {
  state_ = TcpState::TimeWait;
  closeDeadline_ = now + config_.timeWait;
  closedDeadline_.reset();  // TIME-WAIT ends by itself, and its entry makes way when needed
  rexmtDeadline_.reset();
  persistDeadline_.reset();
  delayedAckDeadline_.reset();
  sendBuf_.clear();
  // A minute of TIME-WAIT for each of a burst's connections: only what the application has still
  // to read stays.
  recvBuf_.shrinkToFit();
}

void Tcb::enterClosed(TcbError error) {
  state_ = TcpState::Closed;
  if (error_ == TcbError::None) error_ = error;
  rexmtDeadline_.reset();
  persistDeadline_.reset();
  delayedAckDeadline_.reset();
  closeDeadline_.reset();
  closedDeadline_.reset();
  persisting_ = false;
  sendBuf_.clear();
  outOfOrder_.clear();
  outOfOrderBytes_ = 0;
  if (error != TcbError::None) recvBuf_.clear();
}

}  // namespace velon::tunnelnet::netstack
