/*
 * Counts running handlers in total and by group under one mutex, and hands out a move-only slot
 * for each one admitted. Taking a slot raises both counts; destroying or overwriting it lowers
 * them. Slots co-own the counters.
 */
#include "tunnelnet/endpoint/handler_shares.h"

namespace velon::tunnelnet {

HandlerShares::HandlerShares(Limits limits) : state_(std::make_shared<State>(limits)) {}

std::optional<HandlerShares::Slot> HandlerShares::take(const NodePublicKey& group) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const Limits& l = s.limits;
  auto found = s.byGroup.find(group);
  std::size_t own = found == s.byGroup.end() ? 0 : found->second;
  if (s.running >= l.total || own >= l.perGroup) return std::nullopt;
  std::size_t free = l.total - s.running;
  // With total 64, reserved 16 and reservedShare 2, the rule starts at 48 running: 16 are free, so
  // a group running 2 is refused and one running 1 gets in.
  if (free <= l.reserved && own >= l.reservedShare) return std::nullopt;
  ++s.running;
  ++s.byGroup[group];
  return Slot(state_, group);
}

std::size_t HandlerShares::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t HandlerShares::runningFor(const NodePublicKey& group) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->byGroup.find(group);
  return found == state_->byGroup.end() ? 0 : found->second;
}

HandlerShares::Slot& HandlerShares::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    group_ = other.group_;
  }
  return *this;
}

HandlerShares::Slot::~Slot() { release(); }

void HandlerShares::Slot::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    auto found = state_->byGroup.find(group_);
    if (found != state_->byGroup.end() && --found->second == 0) state_->byGroup.erase(found);
  }
  // Dropped only after the lock is released: this may be the last owner, and the mutex must not be
  // destroyed while held.
  state_.reset();
}

}  // namespace velon::tunnelnet
