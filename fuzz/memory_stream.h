#pragma once
// A server in memory for the HTTP client: every connection the client dials reads from one
// shared queue of answers, taking the next answer when the previous one is used up; what the
// client writes is dropped. No socket is opened.

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/stream.h"

namespace velon::fuzz {

class MemoryServer {
 public:
  void answer(std::string bytes) { answers_.push_back(std::move(bytes)); }

  // The client's dial option: a new connection to this server, whatever the address.
  auto dialer() {
    return [this](const Context&, const net::Url&) -> Result<std::unique_ptr<net::Stream>> {
      return std::make_unique<Connection>(*this);
    };
  }

 private:
  class Connection : public net::Stream {
   public:
    explicit Connection(MemoryServer& server) : server_(server) {}
    Result<std::size_t> readSome(const Context&, std::span<std::uint8_t> buffer) override {
      if (closed_) return fail(kClosed);
      if (offset_ == current_.size()) {
        if (server_.answers_.empty()) return fail(kEndOfFile);
        current_ = std::move(server_.answers_.front());
        server_.answers_.pop_front();
        offset_ = 0;
        if (current_.empty()) return fail(kEndOfFile);
      }
      std::size_t n = std::min(buffer.size(), current_.size() - offset_);
      std::memcpy(buffer.data(), current_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    Status writeAll(const Context&, std::span<const std::uint8_t>) override {
      if (closed_) return fail(kClosed);
      return {};
    }
    void close() override { closed_ = true; }

   private:
    MemoryServer& server_;
    std::string current_;
    std::size_t offset_ = 0;
    bool closed_ = false;
  };

  std::deque<std::string> answers_;
};

}  // namespace velon::fuzz
