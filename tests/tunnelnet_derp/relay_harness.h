#pragma once
// Helpers for tests of relay clients against the test relay: clients with shortened timings
// and a thread-safe inbox of what they received.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tunnelnet/derp/client.h"
#include "tunnelnet/derp/frame.h"

namespace velon::tunnelnet::derp::testing {

struct Received {
  NodePublicKey peer;
  std::vector<std::uint8_t> packet;
};

struct Gone {
  NodePublicKey peer;
  PeerGoneReason reason;
};

class Inbox {
 public:
  void addPacket(const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
    {
      std::lock_guard lock(mutex_);
      // Copied, because the span is only a view of bytes owned by the caller.
      packets_.push_back({peer, {packet.begin(), packet.end()}});
    }
    // Wakes all waiters, since they may wait for different counts or for peer-gone notices on the
    // same condition variable.
    cv_.notify_all();
  }
  void addGone(const NodePublicKey& peer, PeerGoneReason reason) {
    {
      std::lock_guard lock(mutex_);
      gone_.push_back({peer, reason});
    }
    cv_.notify_all();
  }
  // Waits until at least n packets arrived; returns them all.
  std::vector<Received> packets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // After a timeout the list is returned as it is, so callers must check its size before
    // indexing. Nothing is removed: n counts from the start of the test, not from the last call.
    cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
    return packets_;
  }
  std::vector<Gone> gone(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return gone_.size() >= n; });
    return gone_;
  }
  std::size_t packetCount() {
    std::lock_guard lock(mutex_);
    return packets_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> packets_;
  std::vector<Gone> gone_;
};

// Wraps the connections of a dialer for a test.
class DialerWrapper {
 public:
  virtual ~DialerWrapper() = default;
  virtual Dialer dialer(Dialer inner) = 0;
};

// A dialer whose connections can be made to fall silent, as when a router between the client
// and the relay drops everything: reads wait for nothing, writes vanish. Connections dialed
// after silence() are sound again. A connection may also claim a local address of its choice.
class SilentSwitch final : public DialerWrapper {
 public:
  Dialer dialer(Dialer inner) override {
    return [state = state_, inner = std::move(inner)](const Context& ctx,
                                                     const Node& node) -> Result<std::unique_ptr<net::Stream>> {
      auto stream = VELON_TRY(inner(ctx, node));
      std::lock_guard lock(state->mu);
      return std::unique_ptr<net::Stream>(std::make_unique<Stream>(std::move(stream), state, state->generation,
                                                                   state->claimedLocal));
    };
  }
  // Every connection dialed so far falls silent.
  void silence() {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    state_->changed.notify_all();
  }
  // Connections dialed from now on say they come from this address.
  void claimLocalAddress(std::string address) {
    std::lock_guard lock(state_->mu);
    state_->claimedLocal = std::move(address);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int generation = 0;
    std::string claimedLocal;
  };
  class Stream final : public net::Stream {
   public:
    Stream(std::unique_ptr<net::Stream> inner, std::shared_ptr<State> state, int generation, std::string local)
        : inner_(std::move(inner)), state_(std::move(state)), generation_(generation), local_(std::move(local)) {}
    Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
      if (silent()) return waitForever(ctx);
      auto n = inner_->readSome(ctx, buffer);
      if (silent()) return waitForever(ctx);  // what came after the outage began is lost
      return n;
    }
    Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
      if (silent()) return {};
      return inner_->writeAll(ctx, data);
    }
    void close() override {
      {
        std::lock_guard lock(state_->mu);
        closed_ = true;
        state_->changed.notify_all();
      }
      inner_->close();
    }
    std::optional<net::StreamAddresses> addresses() const override {
      auto real = inner_->addresses();
      if (real && !local_.empty()) real->local = local_;
      return real;
    }

   private:
    bool silent() {
      std::lock_guard lock(state_->mu);
      return state_->generation > generation_;
    }
    Result<std::size_t> waitForever(const Context& ctx) {
      DoneRegistration wake = ctx.onDone([this] {
        std::lock_guard lock(state_->mu);
        state_->changed.notify_all();
      });
      std::unique_lock lock(state_->mu);
      state_->changed.wait(lock, [&] { return closed_ || ctx.done(); });
      if (closed_) return fail(kClosed);
      return fail(*ctx.err());
    }
    std::unique_ptr<net::Stream> inner_;
    std::shared_ptr<State> state_;
    int generation_;
    std::string local_;
    bool closed_ = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A dialer whose connections hold each ping the client writes until the relay's answer has
// been read and handled (the reader has come back for more), or for 5 s at most: as when the
// client's thread is held up right after the write, and the answer is quicker than that thread.
class AnswerBeforeThePingReturns final : public DialerWrapper {
 public:
  Dialer dialer(Dialer inner) override {
    return [inner = std::move(inner)](const Context& ctx, const Node& node) -> Result<std::unique_ptr<net::Stream>> {
      return std::unique_ptr<net::Stream>(std::make_unique<Stream>(VELON_TRY(inner(ctx, node))));
    };
  }

 private:
  class Stream final : public net::Stream {
   public:
    explicit Stream(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
    Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
      advance(Phase::AnswerRead, Phase::AnswerHandled);
      auto n = inner_->readSome(ctx, buffer);
      advance(Phase::PingWritten, Phase::AnswerRead);
      return n;
    }
    Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
      bool ping = data.size() == kFrameHeaderSize + kPingSize && data[0] == static_cast<std::uint8_t>(FrameType::Ping);
      if (ping) advance(Phase::Idle, Phase::PingWritten);  // before the write: the answer may be quick
      Status written = inner_->writeAll(ctx, data);
      if (!ping) return written;
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return phase_ == Phase::AnswerHandled || closed_; });
      phase_ = Phase::Idle;
      return written;
    }
    void close() override {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      changed_.notify_all();
      inner_->close();
    }
    std::optional<net::StreamAddresses> addresses() const override { return inner_->addresses(); }

   private:
    enum class Phase { Idle, PingWritten, AnswerRead, AnswerHandled };
    void advance(Phase from, Phase to) {
      {
        std::lock_guard lock(mu_);
        if (phase_ != from) return;
        phase_ = to;
      }
      changed_.notify_all();
    }
    std::unique_ptr<net::Stream> inner_;
    std::mutex mu_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Idle;
    bool closed_ = false;
  };
};

// Log lines a client wrote, for a test to look at.
class LogLines {
 public:
  Logger logger() {
    return Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          changed_.notify_all();
        },
        LogLevel::Debug, Logger::SinkCalls::Concurrent);
  }
  // Waits until a line holds text; that line, or empty after the timeout.
  std::string waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The client is the last member and so is destroyed first, while the key and inbox still exist.
struct TestClient {
  NodePrivateKey key;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::unique_ptr<Client> client;
};

// Retries begin at 20 ms and stay at or below 200 ms, so tests that lose the relay recover
// quickly.
inline ClientTiming fastTiming() {
  ClientTiming timing;
  timing.connectTimeout = std::chrono::seconds(10);
  timing.backoffMin = std::chrono::milliseconds(20);
  timing.backoffMax = std::chrono::milliseconds(200);
  return timing;
}

inline Result<TestClient> startTestClient(const Region& region, bool plain, std::optional<NodePrivateKey> key = {},
                                          ClientTiming timing = fastTiming(), DialerWrapper* wrapper = nullptr,
                                          Logger logger = Logger::discard()) {
  TestClient out;
  out.key = key ? *key : VELON_TRY(generateNodePrivateKey());
  ClientOptions options;
  options.privateKey = out.key;
  options.region = region;
  options.timing = timing;
  if (plain) options.dial = dialNodePlainForTests;
  if (wrapper) options.dial = wrapper->dialer(plain ? Dialer(dialNodePlainForTests) : Dialer(dialNode));
  options.logger = std::move(logger);
  auto inbox = out.inbox;
  options.onPacket = [inbox](const NodePublicKey& peer, std::span<const std::uint8_t> packet) {
    inbox->addPacket(peer, packet);
  };
  options.onPeerGone = [inbox](const NodePublicKey& peer, PeerGoneReason reason) { inbox->addGone(peer, reason); };
  out.client = VELON_TRY(Client::start(std::move(options)));
  return out;
}

// The timeout starts with this call, so each wait needs a new context.
inline Context within(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return Context::background().withTimeout(timeout);
}

inline std::vector<std::uint8_t> textBytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velon::tunnelnet::derp::testing
