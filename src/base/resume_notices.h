#pragma once
// "The computer woke up from sleep", told across the process: the service host hears it from
// the service manager's power events, and whoever keeps connections up (the bridge's relay
// connection) re-dials at once instead of finding the old connection dead at its next check.
// Where nobody tells (a console, Linux), the relay client's own late-wake check stands in.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velon {

class ResumeNotices {
 public:
  static ResumeNotices& process();

  // Ends a subscription when it goes. A notice already being delivered may still reach the
  // handler once; whatever it uses must be kept alive by the handler itself.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class ResumeNotices;
    Subscription(ResumeNotices* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ResumeNotices* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // fn runs on the thread that tells, never under a lock of this object's; it must return soon.
  [[nodiscard]] Subscription subscribe(std::function<void()> fn);
  void resumed();

 private:
  void unsubscribe(std::uint64_t id);

  std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> handlers_;
};

}  // namespace velon
