#pragma once
// One session (a pair of transport keys from one handshake): sealing and opening transport
// messages with its counters and replay window.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "tunnelnet/crypto/aead.h"
#include "tunnelnet/wireguard/constants.h"
#include "tunnelnet/wireguard/messages.h"
#include "tunnelnet/wireguard/noise.h"
#include "tunnelnet/wireguard/replay_window.h"

namespace velon::tunnelnet::wireguard {

enum class OpenFailure { Expired, Replayed, Unauthentic };

class Session {
 public:
  // Wipes keys as it goes: the copies live only inside libgcrypt's handles afterwards.
  static Result<std::unique_ptr<Session>> create(SessionKeys& keys, std::uint32_t localIndex,
                                                 std::uint32_t remoteIndex, bool initiator, TimePoint created);

  std::uint32_t localIndex() const { return localIndex_; }
  bool initiator() const { return initiator_; }
  TimePoint created() const { return created_; }
  std::uint64_t sendCounter() const { return sendCounter_; }

  // Usable for sending and receiving: younger than the reject age and its counter not exhausted.
  bool usable(TimePoint now, const Timers& timers) const {
    return now - created_ < timers.rejectAfterTime && sendCounter_ < timers.rejectAfterMessages;
  }

  // A transport message carrying packet padded to a multiple of 16 bytes (empty: a keepalive).
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> packet);
  // The padded plaintext of a transport message for this session, after the replay check; the
  // counter is recorded only when the message is authentic.
  std::expected<std::vector<std::uint8_t>, OpenFailure> open(const TransportHeader& header,
                                                             std::span<const std::uint8_t> message,
                                                             TimePoint now, const Timers& timers);

 private:
  Session(crypto::ChaChaPoly sender, crypto::ChaChaPoly receiver, std::uint32_t localIndex,
          std::uint32_t remoteIndex, bool initiator, TimePoint created)
      : sender_(std::move(sender)), receiver_(std::move(receiver)), localIndex_(localIndex),
        remoteIndex_(remoteIndex), initiator_(initiator), created_(created) {}

  crypto::ChaChaPoly sender_;
  crypto::ChaChaPoly receiver_;
  std::uint32_t localIndex_;
  std::uint32_t remoteIndex_;
  bool initiator_;
  TimePoint created_;
  std::uint64_t sendCounter_ = 0;
  ReplayWindow replay_;
};

}  // namespace velon::tunnelnet::wireguard
