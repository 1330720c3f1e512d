/*
 * Builds the text of a systemd unit from the program path, its arguments and its port. unitText()
 * passes each command word through quoteUnitWord(), so that systemd hands the relay the same words
 * it was installed with.
 */
#include "core/service_unit.h"

namespace velon::relay {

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

std::string unitText(const UnitOptions& options) {
  std::string exec = quoteUnitWord(options.program) + " run";
  for (const std::string& arg : options.args) exec += " " + quoteUnitWord(arg);
  bool privilegedPort = options.port > 0 && options.port < 1024;

  std::string text;
  text += "[Unit]\n";
  text += "Description=Velon relay\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  text += "ExecStart=" + exec + "\n";
  // systemd fills in $MAINPID itself, so this $ must stay single.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  text += std::string("User=") + kServiceUser + "\n";
  text += std::string("Group=") + kServiceUser + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=2\n";
  // Longer than the 5 seconds of kStopFlushDeadline, so a graceful stop can end before systemd
  // kills the process.
  text += "TimeoutStopSec=15\n";
  text += "LimitNOFILE=65536\n";
  if (privilegedPort) {
    // The ambient set gives the capability to a process that is not root; the bounding set limits
    // it to that one.
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  } else {
    text += "CapabilityBoundingSet=\n";
  }
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  text += "ProtectHome=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace velon::relay
