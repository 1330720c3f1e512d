#include "core/service_unit.h"

namespace velon::relay {

namespace {

std::string limitLines(const UnitLimits& limits) {
  return "MemoryMax=" + std::to_string(limits.memoryMaxBytes) + "\n" + "TasksMax=" + std::to_string(limits.tasksMax) +
         "\n";
}

}  // namespace

std::string quoteUnitWord(const std::string& word) {
  std::string out;
  // An empty word needs quotes, or it would vanish from the command line.
  bool plain = !word.empty();
  for (char c : word) {
    if (c == '%') {
      // systemd expands % and $ inside quotes as well, so doubling is separate from quoting: 100%
      // becomes 100%% and stays unquoted.
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      plain = false;
    } else {
      if (c == ' ' || c == '\t' || c == '\'' || c == ';') plain = false;
      out += c;
    }
  }
  return plain ? out : "\"" + out + "\"";
}

UnitLimits unitLimitsFor(const RelayCaps& caps) {
  return {.memoryMaxBytes = caps.memoryBudgetBytes + caps.maxClients * kUnitMemoryPerClient + kUnitMemoryMargin,
          .tasksMax = caps.threads + kUnitTasksMargin};
}

std::string limitsDropInText(const UnitLimits& limits) {
  return "# Follows from the relay's options: its queue budget, clients and threads.\n[Service]\n" +
         limitLines(limits);
}

std::string unitText(const UnitOptions& options) {
  std::string exec = quoteUnitWord(options.program) + " run";
  for (const std::string& arg : options.args) exec += " " + quoteUnitWord(arg);

  std::string text;
  text += "[Unit]\n";
  text += "Description=Velon relay\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  // Ready once it listens: `systemctl start` waits for that, and no reload comes before it.
  text += "Type=notify\n";
  text += "ExecStart=" + exec + "\n";
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  text += std::string("User=") + kServiceUser + "\n";
  text += std::string("Group=") + kServiceUser + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=2\n";
  // Bad options (status 2) stay bad: no restart until someone changes them.
  text += "RestartPreventExitStatus=2\n";
  text += "TimeoutStopSec=15\n";
  text += "LimitNOFILE=65536\n";
  if (options.limits) text += limitLines(*options.limits);
  bool privilegedPort = !options.port || (*options.port > 0 && *options.port < 1024);
  if (privilegedPort) {
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  } else {
    text += "CapabilityBoundingSet=\n";
  }
  text += "NoNewPrivileges=yes\n";
  text += "UMask=0077\n";
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "PrivateMounts=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "RemoveIPC=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "SystemCallFilter=~@privileged @resources\n";
  // Back in: the relay lowers its login threads' priority below its forwarding threads'. Without
  // CAP_SYS_NICE a process can only lower its own priority with it, never raise it.
  text += "SystemCallFilter=setpriority\n";
  // A call outside the filter fails (raising the descriptor limit, say) instead of killing the
  // relay with every client on it.
  text += "SystemCallErrorNumber=EPERM\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace velon::relay
