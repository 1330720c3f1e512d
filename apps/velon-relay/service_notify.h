#pragma once
// Tells the service manager that the relay is ready (systemd's Type=notify): `systemctl start`
// returns only once the relay listens, and systemd sends no reload signal before that.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velon::relay {

// Sends the state ("READY=1") to the socket named by notifySocket, systemd's NOTIFY_SOCKET: a
// path, or "@name" for an abstract one. An empty name means no service manager asked: nothing
// is sent.
Status notifyServiceManager(const std::string& notifySocket, std::string_view state);

}  // namespace velon::relay
