#include "service/systemd_unit.h"

#include <cstdio>

#include "service/names.h"

namespace velon::service {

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
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace velon::service
