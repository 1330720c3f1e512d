#pragma once
// Installing, removing, querying and restarting the service: a Windows service under the
// service manager, or on Linux a systemd unit that runs service-run. All of it runs in the
// command-line process of an administrator, one operation at a time.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "service/access_list.h"
#include "service/accounts.h"
#include "service/executable.h"
#include "service/firewall.h"
#include "service/system_path.h"

#ifdef _WIN32
struct SC_HANDLE__;  // SC_HANDLE, without <windows.h> in every user of this header
#endif

namespace velon::service {

// How long stopService waits for the service to stop, and how often it looks.
struct StopTiming {
  std::chrono::milliseconds timeout{20'000};
  std::chrono::milliseconds poll{250};
};

// The system calls an installation makes where tests need their own: the parts Wine lacks,
// systemd, the administrator check and the program that gets installed.
struct Platform {
  std::ostream* out = nullptr;  // messages that are not errors
  ExecutableLocator runningExecutable = service::runningExecutable;
  std::function<Result<bool>()> isAdministrator;
  StopTiming stop;
#ifdef _WIN32
  Accounts* accounts = nullptr;
  // Gives dir the protected access list of the security-descriptor text (Wine accepts the
  // call but keeps no list on its files).
  std::function<velon::Status(const std::string& dir, const std::string& sddl)> protectDirectory;
  // What is at the state directory's place: its owner and list decide whether an earlier
  // installation made it (Wine keeps neither).
  std::function<Result<std::optional<FolderSecurity>>(const std::string& dir)> folderSecurity;
  // Sets the new or updated service's description.
  std::function<velon::Status(SC_HANDLE__* service)> describeService;
  // The firewall that gets the bridge's rules (Wine's takes rules and reads none back) and the
  // system PATH that gets the program folder.
  Firewall* firewall = nullptr;
  SystemPath* systemPath = nullptr;
#else
  // Runs systemctl with the arguments; the output is standard output and error together.
  std::function<Result<platform::ProcessResult>(const std::vector<std::string>&)> systemctl;
  std::string unitDirectory = "/etc/systemd/system";
  std::string programDirectory = "/usr/local/lib/velon-companion";
#endif
};

#ifdef _WIN32
// Sets the protected access list of the security-descriptor text on dir.
velon::Status protectStateDirectory(const std::string& dir, const std::string& sddl);
// Sets the service's description.
velon::Status describeService(SC_HANDLE__* service);
#endif

// The real system, printing messages to out.
Platform systemPlatform(std::ostream& out);

class Manager {
 public:
  explicit Manager(Platform platform) : p_(std::move(platform)) {}
  static Manager system(std::ostream& out) { return Manager(systemPlatform(out)); }

  // Everything that must happen before the service is registered: the administrator check,
  // stopping a running service, the copy of the executable and, on Windows, the old setup
  // program's Apps-list entry, the users group and the state directory's access list. On
  // Windows a state directory that no earlier installation made is moved aside and made anew.
  velon::Status Prepare(const std::string& dir, const std::string& user) const;
  // Creates or updates the service and starts it. On Windows it also lets the phones in
  // through Windows Firewall and puts the program folder on the system PATH, saying what it
  // added; a firewall or PATH that cannot be changed is reported, not an error.
  velon::Status Install(const std::string& dir, const std::string& user) const;
  // Stops and deletes the service; the state directory stays. A missing service fails with
  // the system's "does not exist" error (1060 on Windows, kNotInstalled on Linux) inside.
  // Once the service is gone (or was not there), the firewall rules and the PATH entry go too.
  velon::Status Uninstall(const std::string& dir, const std::string& user) const;
  // Uninstall (a missing service is no obstacle), then deletes the state directory, the users
  // group and the program folder. A state directory that is a drive's root, or neither the
  // system state directory nor a folder holding state.json, is refused before anything changes.
  velon::Status Purge(const std::string& dir, const std::string& user) const;
  // "running", "installed, not running", "not installed" or, with an error, "unknown".
  Result<std::string> Status(const std::string& dir, const std::string& user) const;
  // Stops and starts the service if it exists; nothing when it does not.
  velon::Status Restart() const;

  // Where the service's executable is installed.
  Result<std::string> executablePath() const;

 private:
#ifdef _WIN32
  velon::Status removeService() const;
#endif
  Platform p_;
};

// The error Uninstall gives on Linux when the unit is not installed.
extern const Sentinel kNotInstalled;

}  // namespace velon::service
