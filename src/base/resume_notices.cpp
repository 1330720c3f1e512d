#include "base/resume_notices.h"

#include <vector>

namespace velon {

ResumeNotices& ResumeNotices::process() {
  static ResumeNotices notices;
  return notices;
}

ResumeNotices::Subscription& ResumeNotices::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->unsubscribe(id_);
    owner_ = other.owner_;
    id_ = other.id_;
    other.owner_ = nullptr;
  }
  return *this;
}

ResumeNotices::Subscription::~Subscription() {
  if (owner_) owner_->unsubscribe(id_);
}

ResumeNotices::Subscription ResumeNotices::subscribe(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  handlers_[id] = std::make_shared<const std::function<void()>>(std::move(fn));
  return Subscription(this, id);
}

void ResumeNotices::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  handlers_.erase(id);
}

void ResumeNotices::resumed() {
  std::vector<std::shared_ptr<const std::function<void()>>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : handlers_) handlers.push_back(fn);
  }
  for (const auto& fn : handlers) (*fn)();
}

}  // namespace velon
