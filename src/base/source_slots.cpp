/*
 * Hands out counted slots and takes them back when a Slot is released or destroyed. Both counts
 * live in one State behind one mutex, shared by the SourceSlots and its Slots, so a Slot may
 * outlive the object that issued it.
 */
#include "base/source_slots.h"

namespace velon {

struct SourceSlots::Slot::State {
  State(std::size_t total, std::size_t perSource) : total(total), perSource(perSource) {}
  const std::size_t total;
  const std::size_t perSource;
  mutable std::mutex mutex;
  std::size_t taken = 0;
  std::map<std::string, std::size_t, std::less<>> bySource;  // only sources holding a slot
};

SourceSlots::Slot& SourceSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first. The move then leaves other without a state, so its
    // destructor gives nothing back.
    release();
    state_ = std::move(other.state_);
    source_ = std::move(other.source_);
  }
  return *this;
}

void SourceSlots::Slot::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->taken;
    auto it = state_->bySource.find(source_);
    // Erasing at zero keeps the map from growing with every source ever seen.
    if (it != state_->bySource.end() && --it->second == 0) state_->bySource.erase(it);
  }
  // Done after unlocking, since this may destroy the State and its mutex. The null pointer makes a
  // second release do nothing.
  state_.reset();
}

SourceSlots::SourceSlots(std::size_t total, std::size_t perSource)
    : state_(std::make_shared<Slot::State>(total, perSource)) {}

std::expected<SourceSlots::Slot, SourceSlots::Refusal> SourceSlots::take(std::string_view source) {
  std::lock_guard lock(state_->mutex);
  if (state_->taken >= state_->total) return std::unexpected(Refusal::Full);
  auto it = state_->bySource.find(source);
  std::size_t held = it == state_->bySource.end() ? 0 : it->second;
  if (held >= state_->perSource) return std::unexpected(Refusal::SourceFull);
  // Reached only after both checks, so a refused source leaves no entry behind.
  if (it == state_->bySource.end()) it = state_->bySource.emplace(std::string(source), 0).first;
  ++it->second;
  ++state_->taken;
  return Slot(state_, std::string(source));
}

std::size_t SourceSlots::taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->taken;
}

std::size_t SourceSlots::takenBy(std::string_view source) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->bySource.find(source);
  return it == state_->bySource.end() ? 0 : it->second;
}

std::string_view refusalText(SourceSlots::Refusal refusal) {
  switch (refusal) {
    case SourceSlots::Refusal::Full: return "too many at once";
    case SourceSlots::Refusal::SourceFull: return "too many at once from this address";
  }
  return "too many at once";
}

}  // namespace velon
