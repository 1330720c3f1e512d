/*
 * Collects the bytes of an HTTP request until the empty line that ends its head, then splits that
 * head into a RequestHead. RequestHeadReader::feed gathers the pieces and calls parseRequestHead
 * once the terminator has arrived; rest() then gives what came behind it, and is empty until then.
 * Malformed or overlong input travels back as a failed Result.
 */
#include "core/http_head.h"

#include <algorithm>

#include "base/ascii.h"

namespace velon::relay {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), toLowerAscii);
  return out;
}

// Accepts 0x21 to 0x7e, so spaces, control characters and non-ASCII bytes fail. An empty text
// passes, which is why callers test for emptiness themselves.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x21 && c < 0x7f; });
}

}  // namespace

Result<RequestHead> parseRequestHead(std::string_view head) {
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t first = requestLine.find(' ');
  std::size_t last = requestLine.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is missing. In "GET /derp
  // HTTP/1.1" the spaces are at 3 and 9, which makes the target the 5 characters from 4; an extra
  // space would land in the target and fail printable().
  if (first == std::string_view::npos || first == last) return fail("bad request line");
  std::string_view method = requestLine.substr(0, first);
  std::string_view target = requestLine.substr(first + 1, last - first - 1);
  std::string_view version = requestLine.substr(last + 1);
  if (method.empty() || !printable(method) || target.empty() || !printable(target) || target.front() != '/') {
    return fail("bad request line");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("unsupported HTTP version");

  RequestHead out;
  out.method = std::string(method);
  out.target = std::string(target.substr(0, target.find('?')));
  bool upgrade = false;
  std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!headers.empty()) {
    std::size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !printable(line.substr(0, colon))) {
      return fail("bad header line");
    }
    std::string name = lower(line.substr(0, colon));
    std::string value = lower(trimAsciiSpace(line.substr(colon + 1)));
    if (name == "upgrade") {
      // Once one Upgrade line names derp, a later one cannot undo it; for derp-fast-start the last
      // line decides.
      upgrade = upgrade || value.find("derp") != std::string::npos;
    } else if (name == "derp-fast-start") {
      out.fastStart = value == "1";
    }
  }
  out.upgradeDerp = upgrade && out.method == "GET";
  return out;
}

Result<std::optional<RequestHead>> RequestHeadReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t before = buffer_.size();
  // Only what can still belong to the head is kept; the rest waits in the caller's hands.
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The terminator can be split between two calls, so the search steps back three bytes: with
  // "\r\n\r" already held, a single "\n" completes it.
  std::size_t end = buffer_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (buffer_.size() > limit_) return fail("request head too long");
    return std::optional<RequestHead>{};
  }
  // The limit includes the four terminator bytes and also holds when the whole head comes in one
  // call.
  if (end + 4 > limit_) return fail("request head too long");
  headEnd_ = end + 4;
  RequestHead head = VELON_TRY(parseRequestHead(std::string_view(buffer_).substr(0, end)));
  return std::optional<RequestHead>(std::move(head));
}

// The span points into buffer_, so another feed() can invalidate it.
std::span<const std::uint8_t> RequestHeadReader::rest() const {
  if (headEnd_ == 0) return {};
  return std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()) + headEnd_, buffer_.size() - headEnd_);
}

}  // namespace velon::relay
