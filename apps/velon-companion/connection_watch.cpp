/*
 * Subscribes on construction to network changes and wake-ups; each notice checks or redials the
 * relay connection, then tells the keeper to retry now.
 */
#include "apps/velon-companion/connection_watch.h"

namespace velon::cli {

ConnectionWatch::ConnectionWatch(std::shared_ptr<RemoteTunnel> remote, const Logger& logger) {
  using Check = tunnelnet::derp::Client::Check;
  // The callback holds its own reference to the tunnel and its own logger, so it needs neither
  // this object nor the constructor's arguments.
  auto changed = platform::NetworkChanges::start([remote, logger] {
    logger.debug("the network changed; checking the relay connection");
    remote->server->CheckConnection(Check::Probe, "the network changed");
    remote->keeper.retryNow();
  });
  if (changed) {
    network_ = std::move(*changed);
  } else {
    logger.warn("network changes won't be noticed at once; the relay connection is checked by its pings",
                {{"error", changed.error()}});
  }
  resume_ = ResumeNotices::process().subscribe([remote, logger] {
    logger.info("the computer woke up; reconnecting to the relay");
    remote->server->CheckConnection(Check::Redial, "the computer woke up");
    remote->keeper.retryNow();
  });
}

}  // namespace velon::cli
