#include <sys/stat.h>

#include <string>

#include "control/listener_trust.h"

namespace velon::control {

ListenerTrust trustFor(std::string_view stateDirectory) {
  ListenerTrust trust{.accounts = {platform::systemAccount()}};
  // A bridge run in a console keeps its token in a directory of its user's.
  struct stat info {};
  if (::stat(std::string(stateDirectory).c_str(), &info) == 0) {
    trust.accounts.push_back(platform::Account{std::to_string(info.st_uid)});
  }
  return trust;
}

}  // namespace velon::control
