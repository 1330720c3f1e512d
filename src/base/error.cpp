/*
 * Builds errors from platform codes, wraps them with context and searches the result. A wrapped
 * error holds its cause through a shared pointer to const, which forms a chain from the outermost
 * context to the root failure. The text is composed by descending that chain, while the predicates
 * walk it link by link, testing the stored code or sentinel and never the message.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#endif

namespace velon {

// A sentinel is recognised by its address, so another Sentinel with the same text does not match.
const Sentinel kCanceled{"context canceled"};
const Sentinel kDeadlineExceeded{"context deadline exceeded"};
const Sentinel kTimeout{"i/o timeout"};
const Sentinel kClosed{"use of closed connection"};
const Sentinel kEndOfFile{"EOF"};

namespace {

#ifdef _WIN32
std::string win32Text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, hence the
  // LocalFree below. Inserts are ignored because no arguments are supplied for placeholders in the
  // message.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    // When the US English text cannot be had, language 0 lets the system choose one by its own
    // search order.
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buffer != nullptr) {
    // The first conversion only measures. Since n leaves out the terminating null, so does len,
    // and the string gets no stray null at its end.
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                  nullptr);
    text.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                        nullptr);
    LocalFree(buffer);
    // System messages usually end in a full stop and a line break, which would split a "context:
    // cause" text: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}
#endif

std::string withOperation(std::string_view operation, std::string text) {
  if (operation.empty()) return text;
  return std::string(operation) + ": " + text;
}

}  // namespace

Error Error::fromErrno(int err, std::string message) {
  // The number is kept beside the text because the predicates compare codes; the wording of
  // strerror can vary by platform and locale.
  Error e(withOperation(message, std::strerror(err)));
  e.code_ = PlatformCode{CodeKind::Errno, err};
  return e;
}

Error Error::fromWin32(unsigned long code, std::string message) {
#ifdef _WIN32
  Error e(withOperation(message, win32Text(code)));
#else
  Error e(withOperation(message, "Windows error " + std::to_string(code)));
#endif
  e.code_ = PlatformCode{CodeKind::Win32, static_cast<long>(code)};
  return e;
}

Error Error::fromWsa(int code, std::string message) {
#ifdef _WIN32
  Error e(withOperation(message, win32Text(static_cast<unsigned long>(code))));
#else
  Error e(withOperation(message, "socket error " + std::to_string(code)));
#endif
  e.code_ = PlatformCode{CodeKind::Wsa, code};
  return e;
}

Error Error::lastSystemError(std::string_view operation) {
#ifdef _WIN32
  return fromWin32(GetLastError(), std::string(operation));
#else
  return fromErrno(errno, std::string(operation));
#endif
}

Error Error::wrap(Error cause, std::string context) {
  Error e(std::move(context));
  // The cause is moved into a const object, so copies of the wrapping error can share it.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::wrapWithTrailer(Error cause, std::string context, std::string trailer) {
  Error e = wrap(std::move(cause), std::move(context));
  e.trailer_ = std::move(trailer);
  return e;
}

std::string Error::text() const {
  // The trailer follows the cause's whole text, however deep that goes: context "run", cause "exit
  // 1" and trailer "bad flag" give "run: exit 1: bad flag". An empty message or an empty cause
  // adds no separator between the two.
  std::string out = message_;
  if (cause_) {
    std::string inner = cause_->text();
    if (!out.empty() && !inner.empty()) out += ": ";
    out += inner;
  }
  if (trailer_) out += ": " + *trailer_;
  return out;
}

namespace {

template <typename Pred>
bool anyInChain(const Error& err, Pred pred) {
  // The walk starts at the error itself, so an unwrapped error is tested too, and it stops at the
  // first match.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (pred(*e)) return true;
  }
  return false;
}

// The kind must agree as well as the number, since the numberings overlap: 5 is access denied in
// Win32 but EIO on Linux.
bool codeIs(const Error& e, CodeKind kind, long value) {
  return e.code() && e.code()->kind == kind && e.code()->value == value;
}

}  // namespace

bool isNotExist(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    return codeIs(e, CodeKind::Errno, ENOENT) || codeIs(e, CodeKind::Win32, 2) ||
           codeIs(e, CodeKind::Win32, 3);
  });
}

bool isPermission(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    return codeIs(e, CodeKind::Errno, EACCES) || codeIs(e, CodeKind::Errno, EPERM) ||
           codeIs(e, CodeKind::Win32, 5) || codeIs(e, CodeKind::Wsa, 10013);
  });
}

bool isAddressInUse(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    // The socket number is accepted under both kinds, because lastSystemError records whatever
    // GetLastError returns as Win32.
    return codeIs(e, CodeKind::Errno, EADDRINUSE) || codeIs(e, CodeKind::Wsa, 10048) ||
           codeIs(e, CodeKind::Win32, 10048);
  });
}

bool isTimeout(const Error& err) {
  return anyInChain(err, [](const Error& e) {
    // An expired context deadline counts as a timeout, but a cancelled context does not.
    return e.sentinel() == &kTimeout || e.sentinel() == &kDeadlineExceeded ||
           codeIs(e, CodeKind::Errno, ETIMEDOUT) || codeIs(e, CodeKind::Wsa, 10060);
  });
}

bool hasWin32Code(const Error& err, unsigned long code) {
  // Despite the name, a code stored by fromWsa matches too; an errno of equal value does not.
  return anyInChain(err, [code](const Error& e) {
    return codeIs(e, CodeKind::Win32, static_cast<long>(code)) ||
           codeIs(e, CodeKind::Wsa, static_cast<long>(code));
  });
}

bool hasErrno(const Error& err, int code) {
  return anyInChain(err, [code](const Error& e) { return codeIs(e, CodeKind::Errno, code); });
}

bool is(const Error& err, const Sentinel& sentinel) {
  return anyInChain(err, [&sentinel](const Error& e) { return e.sentinel() == &sentinel; });
}

}  // namespace velon
