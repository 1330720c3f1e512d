#pragma once
// What tells the bridge that its relay connection may have died: a change of this computer's
// addresses or routes (checked at once: a connection whose route moved is replaced, any other
// must answer a ping) and the computer waking from sleep (re-dialed at once). A tunnel that is
// still being started is tried again at once too.

#include <memory>

#include "apps/velon-companion/bridge_backend.h"
#include "base/logger.h"
#include "base/resume_notices.h"
#include "platform/network_changes.h"

namespace velon::cli {

class ConnectionWatch {
 public:
  // Without a way to watch the network the bridge goes on with its pings alone (a warning says so).
  ConnectionWatch(std::shared_ptr<RemoteTunnel> remote, const Logger& logger);
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

 private:
  std::unique_ptr<platform::NetworkChanges> network_;
  ResumeNotices::Subscription resume_;
};

}  // namespace velon::cli
