#pragma once
// Decides whether a group of peers (the keys of one owner) may start one more connection
// handler. Each group has a cap of its own, and the last slots of the total are kept for groups
// that run only a few handlers, so that a few groups at their caps cannot take every slot.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tunnelnet/keys/keys.h"

namespace velon::tunnelnet {

class HandlerShares {
 public:
  struct Limits {
    std::size_t total = 0;     // handlers at once, all groups together
    std::size_t perGroup = 0;  // handlers of one group at once
    // Once no more than `reserved` slots are free, only a group that runs fewer than
    // `reservedShare` handlers gets one.
    std::size_t reserved = 0;
    std::size_t reservedShare = 0;
  };

 private:
  struct State {
    explicit State(Limits l) : limits(l) {}
    const Limits limits;
    std::mutex mutex;
    std::size_t running = 0;
    std::map<NodePublicKey, std::size_t> byGroup;  // groups that run any
  };

 public:
  // One slot taken; it is given back when the slot goes (also after the HandlerShares went).
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class HandlerShares;
    Slot(std::shared_ptr<State> state, const NodePublicKey& group) : state_(std::move(state)), group_(group) {}
    void release();
    std::shared_ptr<State> state_;
    NodePublicKey group_;
  };

  explicit HandlerShares(Limits limits);

  // A slot for one handler of the group, or nothing when the group has its share.
  std::optional<Slot> take(const NodePublicKey& group);

  std::size_t running() const;
  std::size_t runningFor(const NodePublicKey& group) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velon::tunnelnet
