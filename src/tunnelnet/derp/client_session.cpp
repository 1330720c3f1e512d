/*
 * Turns bytes from the relay into queued replies and events. receive() routes by state_: bytes
 * collect in upgradeBuffer_ until the HTTP answer is complete, then pass through decoder_, and
 * handleFrame() gets each whole frame. The login moves from Upgrade through AwaitServerKey and
 * AwaitServerInfo to Ready, while a failure leads to Failed, which is never left. Replies gather
 * in output_ and events in events_ until the owner takes them, so it should drain both after each
 * receive().
 */
#include "tunnelnet/derp/client_session.h"

#include <charconv>
#include <utility>

namespace velon::tunnelnet::derp {

ClientSession::ClientSession(NodePrivateKey key, std::string hostHeader, bool homeRelay)
    : key_(key), homeRelay_(homeRelay) {
  std::string request = "GET /derp HTTP/1.1\r\nHost: " + hostHeader +
                        "\r\nConnection: Upgrade\r\nUpgrade: DERP\r\nUser-Agent: Velon-Companion\r\n\r\n";
  // The request is waiting before any byte has arrived, so the owner has to send takeOutput() once
  // before the relay has anything to answer.
  output_.assign(request.begin(), request.end());
}

// Setting the state first makes each later receive() fail at once. Output and events queued before
// the failure stay and can still be taken.
Status ClientSession::failWith(Error error) {
  state_ = State::Failed;
  return fail(std::move(error));
}

Status ClientSession::receive(std::span<const std::uint8_t> bytes) {
  if (state_ == State::Failed) return fail("relay session already failed");
  if (state_ == State::Upgrade) return receiveUpgrade(bytes);
  decoder_.feed(bytes);
  // One read may complete several frames or none, so the loop runs until the decoder reports that
  // it needs more bytes.
  for (;;) {
    auto next = decoder_.next();
    if (!next) return failWith(next.error());
    if (!*next) return {};
    VELON_TRY(handleFrame(**next));
  }
}

Status ClientSession::receiveUpgrade(std::span<const std::uint8_t> bytes) {
  std::size_t before = upgradeBuffer_.size();
  upgradeBuffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The blank line may be split between two reads, so the search starts 3 bytes before the old
  // end. With 100 bytes held it starts at 97 and still finds a terminator whose last byte is the
  // first new one.
  std::size_t end = upgradeBuffer_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (upgradeBuffer_.size() > kMaxUpgradeResponseSize) return failWith(Error("relay upgrade answer too long"));
    return {};
  }
  // Counts only the headers and their terminator, so relay frames that arrived in the same read do
  // not use up the limit.
  if (end + 4 > kMaxUpgradeResponseSize) return failWith(Error("relay upgrade answer too long"));
  std::string_view head(upgradeBuffer_.data(), end);
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 101 Switching Protocols"
  int code = 0;
  // The shortest usable line is 12 characters: version in 0 to 7, space at 8, code in 9 to 11.
  // Anything else leaves code at 0, which is refused below.
  if (statusLine.starts_with("HTTP/1.") && statusLine.size() >= 12 && statusLine[8] == ' ') {
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, code);
  }
  if (code != 101) {
    std::string shown(statusLine.substr(0, 200));
    return failWith(Error("relay refused the upgrade: " + (shown.empty() ? std::string("no status line") : shown)));
  }
  // Bytes behind the headers already belong to the frame stream. They are copied out before the
  // buffer is cleared.
  std::vector<std::uint8_t> rest(upgradeBuffer_.begin() + static_cast<std::ptrdiff_t>(end + 4), upgradeBuffer_.end());
  upgradeBuffer_.clear();
  upgradeBuffer_.shrink_to_fit();
  // Must change before receive() is called again, or the remaining bytes would be taken for more
  // of the HTTP answer.
  state_ = State::AwaitServerKey;
  return receive(rest);
}

Status ClientSession::handleFrame(const Frame& frame) {
  auto type = static_cast<FrameType>(frame.type);
  if (state_ == State::AwaitServerKey) {
    if (type != FrameType::ServerKey) return failWith(Error("relay did not start with its key"));
    auto relayKey = parseServerKey(frame.payload);
    if (!relayKey) return failWith(relayKey.error());
    relayKey_ = *relayKey;
    auto info = sealClientInfo(key_, relayKey_, kClientInfoJson);
    if (!info) return failWith(info.error());
    appendFrame(output_, FrameType::ClientInfo, *info);
    state_ = State::AwaitServerInfo;
    return {};
  }

  // Until the relay has proven itself with its ServerInfo, nothing else it sends is acted on.
  if (state_ == State::AwaitServerInfo && type != FrameType::ServerInfo) return {};

  switch (type) {
    case FrameType::ServerInfo: {
      if (state_ != State::AwaitServerInfo) return {};  // a repeat changes nothing
      // The box opens only if its sender holds the private key matching relayKey_, and that is the
      // proof asked for above. The JSON inside is not looked at.
      auto json = openServerInfo(frame.payload, key_, relayKey_);
      if (!json) return failWith(json.error());
      state_ = State::Ready;
      if (homeRelay_) appendFrame(output_, FrameType::NotePreferred, notePreferredPayload(true));
      events_.emplace_back(LoggedIn{relayKey_});
      return {};
    }
    case FrameType::RecvPacket: {
      // A packet above the packet limit inside a frame the decoder accepted costs only itself.
      if (frame.payload.size() > kKeySize + kMaxPacketSize) {
        ++oversizedPacketsDropped_;
        return {};
      }
      auto packet = parseAddressedPacket(frame.payload);
      if (!packet) return failWith(packet.error());
      events_.emplace_back(PacketReceived{packet->key, std::move(packet->packet)});
      return {};
    }
    case FrameType::PeerGone: {
      auto gone = parsePeerGone(frame.payload);
      if (!gone) return failWith(gone.error());
      events_.emplace_back(PeerGoneReceived{*gone});
      return {};
    }
    case FrameType::Ping: {
      auto data = parsePing(frame.payload);
      if (!data) return failWith(data.error());
      appendFrame(output_, FrameType::Pong, *data);
      return {};
    }
    case FrameType::Pong: {
      // The answer to a liveness check of ours; one of the wrong size is skipped like a
      // keepalive, since it proves the relay alive all the same.
      auto data = parsePing(frame.payload);
      if (data) events_.emplace_back(PongReceived{*data});
      return {};
    }
    case FrameType::Health:
      events_.emplace_back(HealthReceived{std::string(frame.payload.begin(), frame.payload.end())});
      return {};
    case FrameType::Restarting: {
      auto restarting = parseRestarting(frame.payload);
      if (!restarting) return failWith(restarting.error());
      events_.emplace_back(RestartingReceived{*restarting});
      return {};
    }
    case FrameType::KeepAlive:
    default:
      // KeepAlive only proves the relay is alive, which receiving it already did. Unknown and
      // client-to-relay types are skipped.
      return {};
  }
}

// The exchange leaves an empty queue behind, so no byte is handed out twice.
std::vector<std::uint8_t> ClientSession::takeOutput() { return std::exchange(output_, {}); }

std::vector<SessionEvent> ClientSession::takeEvents() { return std::exchange(events_, {}); }

}  // namespace velon::tunnelnet::derp
