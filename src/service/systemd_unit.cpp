#include "service/systemd_unit.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "companion/listener.h"
#include "executor/executor.h"
#include "net/http_server.h"
#include "net/tcp.h"
#include "service/names.h"
#include "tunnel/region_latency.h"
#include "tunnelnet/endpoint/endpoint.h"

namespace velon::service {

namespace {

// Tasks (threads and the programs they run) the bridge may have at once when everything that
// outside input can start is at its cap:
constexpr std::size_t kBridgeTasks =
    4                                                    // main, signal watcher, I/O, deadline timer
    + 3 + companion::kMaxScanConnections                 // companion listener, its two loops, scans
    + 2 * companion::kMaxPowerCommands                   // power commands and their programs
    + 2 * net::kDefaultMaxConnections                    // pairing and control API requests
    + 6                                                  // relay keeper, relay client (2), stack
                                                         //   and endpoint timers, delayed tasks
    + 2 * tunnelnet::EndpointOptions::kDefaultMaxHandlers  // phone commands, each with a ping
    + executor::kMaxLookupsRunning + net::kMaxRunningLookups  // name lookups
    + tunnel::kMaxRegionsMeasuredAtOnce;                 // relay regions measured at once
// TasksMax= leaves room for all of them and a quarter more for what no cap counts (helper
// threads of the system's libraries), so that the bridge meets its own caps, which refuse one
// input, long before the system's limit, which would fail whatever starts a thread next. The
// limit only stops a runaway from taking the computer's tasks.
constexpr std::size_t kTasksMax = kBridgeTasks + kBridgeTasks / 4;

}  // namespace

std::string systemdArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string unitFileText(std::string_view executable, std::string_view dir) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(kDisplayName) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemdArgument(executable) + " --config-dir " + systemdArgument(dir) + " service-run\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  text += "TasksMax=" + std::to_string(kTasksMax) + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace velon::service
