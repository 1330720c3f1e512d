#pragma once
// Errors are values: a message, an optional platform code, an optional sentinel identity and
// the wrapped cause. The text of a wrapped error reads "context: cause", so that callers can
// both print it and test the cause through any number of wrappings.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velon {

// A fixed error compared by identity (for example "not running").
struct Sentinel {
  std::string_view text;
};

enum class CodeKind { Errno, Win32, Wsa };

struct PlatformCode {
  CodeKind kind;
  long value;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& sentinel) : message_(sentinel.text), sentinel_(&sentinel) {}

  static Error fromErrno(int err, std::string message = {});
  static Error fromWin32(unsigned long code, std::string message = {});
  static Error fromWsa(int code, std::string message = {});
  // The platform's last error: errno on POSIX, GetLastError() on Windows.
  static Error lastSystemError(std::string_view operation = {});

  // Wraps cause as "context: cause".
  static Error wrap(Error cause, std::string context);
  // Wraps cause as "context: cause: trailer", for texts that put detail after the cause (the
  // output of a failed program, say).
  static Error wrapWithTrailer(Error cause, std::string context, std::string trailer);

  // The full text including the causes.
  std::string text() const;
  // Only this level's own message.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const std::optional<PlatformCode>& code() const { return code_; }
  const Sentinel* sentinel() const { return sentinel_; }

  // Payload of any component-specific type (e.g. a protocol error record), found by type.
  template <typename T>
  Error& withPayload(T value) {
    payload_ = std::make_shared<Payload<T>>(std::move(value));
    payloadType_ = &typeTag<T>;
    return *this;
  }
  template <typename T>
  const T* payload() const {
    return payloadType_ == &typeTag<T> ? &static_cast<const Payload<T>*>(payload_.get())->value
                                       : nullptr;
  }

 private:
  struct PayloadBase {
    virtual ~PayloadBase() = default;
  };
  template <typename T>
  struct Payload : PayloadBase {
    explicit Payload(T v) : value(std::move(v)) {}
    T value;
  };
  template <typename T>
  static inline const char typeTag = 0;

  std::string message_;
  std::optional<PlatformCode> code_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::optional<std::string> trailer_;
  std::shared_ptr<const PayloadBase> payload_;
  const char* payloadType_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> wrap(Error cause, std::string context) {
  return std::unexpected<Error>(Error::wrap(std::move(cause), std::move(context)));
}

// Chain predicates: each looks through every wrapping.
bool isNotExist(const Error& err);
bool isPermission(const Error& err);
bool isAddressInUse(const Error& err);
bool isTimeout(const Error& err);
bool hasWin32Code(const Error& err, unsigned long code);
bool hasErrno(const Error& err, int code);
bool is(const Error& err, const Sentinel& sentinel);

// Finds the first payload of type T along the chain.
template <typename T>
const T* findPayload(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = e->payload<T>()) return p;
  }
  return nullptr;
}

// Well-known sentinels.
extern const Sentinel kCanceled;          // "context canceled"
extern const Sentinel kDeadlineExceeded;  // "context deadline exceeded"
extern const Sentinel kTimeout;           // "i/o timeout"
extern const Sentinel kClosed;            // "use of closed connection"
extern const Sentinel kEndOfFile;         // "EOF"

}  // namespace velon

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define VELON_TRY(expr)                                                   \
  ({                                                                      \
    auto&& velon_try_result_ = (expr);                                    \
    if (!velon_try_result_) return std::unexpected(velon_try_result_.error()); \
    std::move(velon_try_result_).value();                                 \
  })

// Propagates a failure wrapped with a context text.
#define VELON_TRY_WRAP(expr, context)                                      \
  ({                                                                       \
    auto&& velon_try_result_ = (expr);                                     \
    if (!velon_try_result_)                                                \
      return ::velon::wrap(std::move(velon_try_result_).error(), (context)); \
    std::move(velon_try_result_).value();                                  \
  })
