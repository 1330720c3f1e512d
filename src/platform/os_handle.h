#pragma once
// An owned operating-system handle of any kind, closed by the function it was made with. The
// power calls hand tokens around in it so that their steps can be replaced in tests.

#include <utility>

namespace velon::platform {

class OsHandle {
 public:
  using Closer = void (*)(void*);
  OsHandle() = default;
  OsHandle(void* value, Closer closer) : value_(value), closer_(closer) {}
  OsHandle(OsHandle&& o) noexcept : value_(std::exchange(o.value_, nullptr)), closer_(o.closer_) {}
  OsHandle& operator=(OsHandle&& o) noexcept {
    if (this != &o) {
      reset();
      value_ = std::exchange(o.value_, nullptr);
      closer_ = o.closer_;
    }
    return *this;
  }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle() { reset(); }

  void* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  void reset() {
    if (value_ != nullptr && closer_ != nullptr) closer_(value_);
    value_ = nullptr;
  }

 private:
  void* value_ = nullptr;
  Closer closer_ = nullptr;
};

}  // namespace velon::platform
