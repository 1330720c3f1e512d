#include "platform/network_changes.h"

#include <algorithm>

namespace velon::platform {

void ChangeBurst::changed(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<ChangeBurst::Clock::time_point> ChangeBurst::due() const {
  if (!first_) return std::nullopt;
  return std::min(last_ + settle_, *first_ + settle_ * 8);
}

std::optional<std::chrono::milliseconds> ChangeBurst::waitLimit(Clock::time_point now) const {
  auto at = due();
  if (!at) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*at - now), std::chrono::milliseconds(0));
}

bool ChangeBurst::take(Clock::time_point now) {
  auto at = due();
  if (!at || now < *at) return false;
  first_.reset();
  return true;
}

}  // namespace velon::platform
