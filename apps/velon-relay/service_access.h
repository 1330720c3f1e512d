#pragma once
// What `service install` checks on the machine before it writes the unit: that the service
// user can read the certificate and key, and that nobody but root can change the program that
// root's service manager starts.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velon::relay {

struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, as systemd gives them to the service
};

Result<ServiceAccount> lookUpAccount(const std::string& name);

// Where the account was stopped on its way to reading a file.
struct AccessDenial {
  std::string path;     // the file itself, or a folder it cannot enter
  bool folder = false;
  int error = 0;        // errno
};

// Opens the file for reading as the account (a child process that takes its identity, so that
// modes, access lists and groups all count as they will for the service). Nothing when it
// could; otherwise the first folder on the way, or the file, that refused it. Needs root.
Result<std::optional<AccessDenial>> denialFor(const ServiceAccount& account, const std::string& file);

// Fails, naming the entry and who else could change it, unless only root can replace the file
// at path: the file and every folder from it up to `top` (included; "/" checks the whole way)
// are owned by root and writable by nobody else, by mode or access list.
Status checkOnlyRootCanChange(const std::string& path, const std::string& top = "/");

}  // namespace velon::relay
