#pragma once
// Slots for what outside input holds open (connections, running commands), counted in total
// and per source address, so that one source cannot take them all: at either cap the one
// input that asks is refused, and everyone else goes on.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velon {

class SourceSlots {
 public:
  enum class Refusal {
    Full,        // every slot is taken
    SourceFull,  // this source holds its share
  };

  // Held while the input runs; gives the slot back when it goes (or on release()).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class SourceSlots;
    struct State;
    Slot(std::shared_ptr<State> state, std::string source) : state_(std::move(state)), source_(std::move(source)) {}
    std::shared_ptr<State> state_;
    std::string source_;
  };

  SourceSlots(std::size_t total, std::size_t perSource);

  std::expected<Slot, Refusal> take(std::string_view source);

  std::size_t taken() const;
  std::size_t takenBy(std::string_view source) const;

 private:
  std::shared_ptr<Slot::State> state_;
};

// Text for logs: "too many at once", "too many at once from this address".
std::string_view refusalText(SourceSlots::Refusal refusal);

}  // namespace velon
