#include "apps/velon-companion/relay_keeper.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "apps/velon-companion/duration_text.h"

namespace velon::cli {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A repeating timer that keeps at most one pending tick: ticks missed while the loop was busy
// collapse into one.
class relay::Ticker {
 public:
  // An interval of zero or less is raised to one clock tick, because take divides by it.
  Ticker(Clock::time_point start, Clock::duration interval, Event event)
      : next_(start + interval), interval_(std::max(interval, Clock::duration(1))), event_(event) {}

  Clock::time_point next() const { return next_; }
  Event event() const { return event_; }
  bool pending(Clock::time_point now) const { return now >= next_; }
  // Takes the pending tick; the next one is the first of the schedule still ahead.
  void take(Clock::time_point now) {
    // Needs a pending tick, now >= next_. With a 10 s interval, next_ at 10 s and now at 35 s,
    // this gives 25 / 10 + 1 = 3 intervals, and next_ moves to 40 s.
    auto behind = (now - next_) / interval_ + 1;
    next_ += behind * interval_;
  }

 private:
  Clock::time_point next_;
  Clock::duration interval_;
  Event event_;
};

relay::relay(KeeperTunnel& tunnel, std::shared_ptr<state::Store> store, Logger logger, RelayTimings timings)
    : tunnel_(tunnel), store_(std::move(store)), logger_(std::move(logger)), timings_(timings) {}

void relay::holdUntil(Clock::time_point t) {
  {
    std::lock_guard lock(mu_);
    if (t > holdTill_) holdTill_ = t;
  }
  wake();
}

bool relay::needed() const {
  {
    std::lock_guard lock(mu_);
    if (Clock::now() < holdTill_) return true;
  }
  return !store_->Snapshot().clients.empty();
}

Result<std::string> relay::waitForAddress(std::chrono::milliseconds timeout, const Context& ctx) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string address = tunnel_.Address();
    if (!address.empty() && tunnel_.Relay().connected) return address;
    if (Clock::now() > deadline) return fail(std::string(kNoRelayMessage));
    if (ctx.waitFor(timings_.addressPoll)) return fail(std::string(kNoRelayMessage));
  }
}

void relay::run(const Context& ctx) {
  forgetStalePhones();
  auto started = Clock::now();
  Ticker tickers[4] = {
      Ticker(started, timings_.needInterval, Event::NeedTick),
      Ticker(started, timings_.healthInterval, Event::HealthTick),
      Ticker(started, timings_.staleInterval, Event::StaleTick),
      Ticker(started, timings_.fasterInterval, Event::FasterTick),
  };
  DoneRegistration ending = ctx.onDone([queue = wake_] {
    std::lock_guard lock(queue->mu);  // so that a waiter between its check and its wait hears it
    queue->cv.notify_all();
  });

  bool connected = false;
  // The idle mark: since when the tunnel has been found not needed.
  bool idle = false;
  Clock::time_point idleSince;
  bool regionDown = false;
  for (;;) {
    if (needed()) {
      if (!connected) {
        // The tunnel server says "connected to the relay" once the relay session is up.
        if (!startTunnel(ctx)) return;  // the context ended
        connected = true;
      }
      idle = false;
    } else if (connected) {
      if (!idle) {
        idle = true;
        idleSince = Clock::now();
      } else if (Clock::now() - idleSince >= timings_.idleClose) {
        (void)tunnel_.Close();
        logger_.info("disconnected from the relay; no phones are paired");
        connected = false;
        idle = false;
      }
    }

    // The close is due exactly idleClose after the mark, not at the first tick after that:
    // ticks come a little late, and one just short of the mark would put the close a whole
    // interval later.
    std::optional<Clock::time_point> idleDue;
    if (connected && idle) idleDue = idleSince + timings_.idleClose;
    switch (waitForEvent(ctx, tickers, idleDue)) {
      case Event::Ended:
        if (connected) (void)tunnel_.Close();
        return;
      case Event::Wake:
      case Event::NeedTick:
      case Event::IdleDue:
        break;
      case Event::StaleTick:
        forgetStalePhones();
        break;
      case Event::HealthTick:
        if (connected && shouldMoveRegion(ctx, regionDown)) {
          moveRegion(std::nullopt);
          regionDown = false;
          connected = false;
        } else if (!connected) {
          regionDown = false;
        }
        break;
      case Event::FasterTick:
        if (connected) {
          if (auto faster = tunnel_.FasterRegion(ctx)) {
            moveRegion(faster);
            connected = false;
          }
        }
        break;
    }
  }
}

relay::Event relay::waitForEvent(const Context& ctx, Ticker (&tickers)[4], std::optional<Clock::time_point> idleDue) {
  WakeQueue& queue = *wake_;
  std::unique_lock lock(queue.mu);
  for (;;) {
    if (ctx.done()) return Event::Ended;
    if (queue.pending) {
      queue.pending = false;
      return Event::Wake;
    }
    auto now = Clock::now();
    for (Ticker& ticker : tickers) {
      if (ticker.pending(now)) {
        ticker.take(now);
        return ticker.event();
      }
    }
    if (idleDue && now >= *idleDue) return Event::IdleDue;
    auto next = std::ranges::min(tickers, {}, &Ticker::next).next();
    if (idleDue) next = std::min(next, *idleDue);
    queue.cv.wait_until(lock, next);
  }
}

bool relay::shouldMoveRegion(const Context& ctx, bool& regionDown) {
  switch (tunnel_.CheckRegion(ctx)) {
    case tunnel::RegionHealthy:
      regionDown = false;
      return false;
    case tunnel::RegionUnreachable:
      // One unreachable result only warns. The move takes a second one with no healthy result in
      // between, so a brief outage doesn't change the region.
      if (!regionDown) {
        regionDown = true;
        logger_.warn("the relay isn't answering; checking again shortly");
        return false;
      }
      logger_.info("the relay is still down; moving to the nearest working one");
      return true;
    case tunnel::RegionRemoved:
      logger_.info("the relay region was removed; moving to the nearest one");
      return true;
    case tunnel::RegionUndetermined:
      return false;  // a check that cannot decide leaves the count as it was
  }
  return false;
}

void relay::moveRegion(const std::optional<tunnelnet::derp::Region>& region) {
  (void)tunnel_.Close();
  // A given region is pinned; none lifts the pin. If this fails the callers still mark the tunnel
  // as not connected, so it is started again all the same.
  Status changed = region ? tunnel_.Pin(*region) : tunnel_.Unpin();
  if (!changed) logger_.warn("couldn't change the relay region", {{"error", changed.error()}});
}

void relay::forgetStalePhones() {
  auto removed = store_->RemoveClientsNotSeenSince(now() - timings_.staleAge);
  if (!removed.saved) {
    logger_.warn("couldn't remove phones that haven't been seen for a year", {{"error", removed.saved.error()}});
  }
  // Runs even when saving failed, so phones reported as removed lose their connections either way.
  for (const auto& phone : removed.clients) {
    for (const auto& key : phone.Keys()) tunnel_.Disconnect(key);
    logger_.info("removed a phone that hasn't been seen for a year", {{"name", phone.name}});
  }
}

Status relay::startTunnel(const Context& ctx) {
  Clock::duration wait = timings_.firstRetry;
  for (;;) {
    auto started = tunnel_.Start(ctx);
    if (started) return {};
    if (auto ended = ctx.err()) return fail(*ended);
    logger_.warn("tunnel failed to start; retrying",
                 {{"error", started.error()}, {"retryIn", durationText(wait)}});
    bool retried = false;
    {
      WakeQueue& queue = *wake_;
      std::unique_lock lock(queue.mu);
      queue.cv.wait_for(lock, wait, [&] { return ctx.done() || queue.retry; });
      retried = std::exchange(queue.retry, false);
    }
    if (auto ended = ctx.err()) return fail(*ended);
    // A start tried at once because the network changed begins the waits again.
    wait = retried ? timings_.firstRetry : std::min<Clock::duration>(wait * 2, timings_.maxRetry);
  }
}

}  // namespace velon::cli
