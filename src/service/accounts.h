#pragma once
// The account and group calls of a Windows installation. Wine has no local groups and no
// "net localgroup", so tests put their own Accounts in place of the system's.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace velon::service {

struct Account {
  std::string sid;           // "S-1-5-21-..."
  bool localSystem = false;  // the local system account (well-known SID type 22)
};

class Accounts {
 public:
  virtual ~Accounts() = default;
  // The account or group of that name on this computer.
  virtual Result<Account> lookup(const std::string& name) = 0;
  // The account running this process, as "DOMAIN\user".
  virtual Result<std::string> currentUser() = 0;
  // Runs the system's net program to its end, collecting its output.
  virtual Result<platform::ProcessResult> net(const std::vector<std::string>& args) = 0;
};

#ifdef _WIN32
Accounts& systemAccounts();
#endif

}  // namespace velon::service
