#pragma once
// A scripted tunnel that records what is done with it, and log lines kept for tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/velon-companion/relay_keeper.h"

namespace velon::cli::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunnelnet::derp::Region;

// Records what the keeper does with the tunnel and answers from a script.
class FakeTunnel : public KeeperTunnel {
 public:
  struct Call {
    std::string what;
    Clock::time_point at;
    std::thread::id thread;
  };

  Status Start(const Context&) override {
    std::lock_guard lock(mu_);
    record("Start");
    if (failStarts > 0) {
      --failStarts;
      return fail("relay unreachable");
    }
    running_ = true;
    return {};
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    record("Close");
    running_ = false;
    return {};
  }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    return running_ ? "vt1.fake" : "";
  }
  // A running tunnel is logged in at its relay unless the script says otherwise.
  tunnel::RelayState Relay() const override {
    std::lock_guard lock(mu_);
    tunnel::RelayState state;
    state.connected = running_ && relayLogsIn;
    state.regionCode = "fake";
    state.lastFailure = running_ && !relayLogsIn ? "relay refused the login" : "";
    return state;
  }
  void Disconnect(std::string_view key) override {
    std::lock_guard lock(mu_);
    record("Disconnect " + std::string(key));
  }
  tunnel::RegionHealth CheckRegion(const Context&) override {
    std::lock_guard lock(mu_);
    record("CheckRegion");
    if (health.empty()) return tunnel::RegionHealthy;
    auto next = health.front();
    health.pop_front();
    return next;
  }
  std::optional<Region> FasterRegion(const Context&) override {
    std::lock_guard lock(mu_);
    record("FasterRegion");
    return std::exchange(faster, std::nullopt);
  }
  Status Pin(const Region& region) override {
    std::lock_guard lock(mu_);
    record("Pin " + region.RegionCode);
    return pinResult;
  }
  Status Unpin() override {
    std::lock_guard lock(mu_);
    record("Unpin");
    return pinResult;
  }

  // Script; set before the keeper runs or under lock().
  int failStarts = 0;
  std::deque<tunnel::RegionHealth> health;
  std::optional<Region> faster;
  Status pinResult;
  bool relayLogsIn = true;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The names of the calls, without the region checks that come and go with the timers.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) {
      if (call.what != "CheckRegion" && call.what != "FasterRegion") out.push_back(call.what);
    }
    return out;
  }
  int count(std::string_view what) const {
    int n = 0;
    for (const auto& call : calls()) n += call.what == what;
    return n;
  }
  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits until the predicate holds over the calls; false after the limit.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      lock.unlock();
      bool ok = done();
      lock.lock();
      return ok;
    });
  }

 private:
  void record(std::string what) {
    calls_.push_back({std::move(what), Clock::now(), std::this_thread::get_id()});
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool running_ = false;
};

// The lines are shared with every logger handed out, since a thread of the bridge may log
// after the test that made it is gone (the companion listener outlives the bridge).
class LogLines {
 public:
  Logger logger() {
    return Logger([shared = shared_](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard lock(shared->mu);
      shared->lines.emplace_back(line);
      shared->changed.notify_all();
    }, LogLevel::Debug);
  }
  // Waits until a line contains part; false after the limit.
  bool waitFor(std::string_view part, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(shared_->mu);
    return shared_->changed.wait_for(lock, limit, [&] {
      return std::ranges::any_of(shared_->lines,
                                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
  }
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(shared_->mu);
    std::vector<std::string> found;
    for (const auto& line : shared_->lines) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velon::cli::testing
