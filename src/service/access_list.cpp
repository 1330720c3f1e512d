#include "service/access_list.h"

#include <algorithm>

namespace velon::service {

std::string stateDirectorySddl(const std::vector<std::string>& sids) {
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  for (const std::string& sid : sids) sddl += std::string("(A;;") + kDirectoryReadRights + ";;;" + sid + ")";
  return sddl;
}

std::vector<std::string> sortedUnique(std::vector<std::string> sids) {
  std::sort(sids.begin(), sids.end());
  sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
  return sids;
}

bool madeByAnInstall(const FolderSecurity& folder) {
  constexpr std::string_view kSystem = "S-1-5-18", kAdministrators = "S-1-5-32-544";
  return folder.folder && !folder.link && folder.protectedList &&
         (folder.owner == kSystem || folder.owner == kAdministrators);
}

}  // namespace velon::service
